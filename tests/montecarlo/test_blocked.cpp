// The fast paths against the reference paths: real hopping products against the complex ones,
// blocked field updates against the one-at-a-time updates, and whole sweeps and runs with both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "common/fixture.hpp"
#include "driver/sweeps.hpp"
#include "measure/block_obs.hpp"
#include "measure/output.hpp"
#include "montecarlo/fused.hpp"
#include "montecarlo/updates.hpp"
#include "propagation/kernels.hpp"
#include "propagation/mymats.hpp"

using namespace pqmc;
using namespace pqmc::testing;

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

CMat fresh_inverse(const CMat& UL, const CMat& UR) {
  CMat inv;
  DetRecord det{};
  inv_c1(matmul(UL, UR), inv, det);
  return inv;
}

double rel_diff(const CMat& A, const CMat& B) {
  return max_abs_diff(A, B) / std::max(max_abs(B), std::numeric_limits<double>::min());
}

// One state of the updates: projector matrices with their fields, stream and statistics.
struct UpdState {
  Blockc b;
  CMat UL, UR, ULRINV;
  int iseed = 0;
  UpdateWork w;
};

struct UpdCase {
  const char* name;
  int nlx, nly, ne, n_sun;
  double rhub, rj;
  bool real;   // real UL, UR
  int block;   // sites or bonds per block
  bool stuck;  // generator stuck at 0: every proposal with P > 0 accepted
};

void setup(UpdState& s, const UpdCase& c, int block) {
  TinyParams p;
  p.nlx = c.nlx;
  p.nly = c.nly;
  p.ne = c.ne;
  p.n_sun = c.n_sun;
  p.rhub1 = p.rhub2 = c.rhub;
  p.rj = c.rj;
  p.ltrot = 8;
  make_state(s.b, p, /*model=*/false);
  random_fields(s.b, 5u + static_cast<unsigned>(c.nlx * 7 + c.nly));
  s.UL = random_cmat(s.b.ne, s.b.ndim, 31u);
  s.UR = random_cmat(s.b.ndim, s.b.ne, 32u);
  if (c.real) {
    for (std::size_t n = 0; n < s.UL.size(); ++n) s.UL.data()[n].imag(0);
    for (std::size_t n = 0; n < s.UR.size(); ++n) s.UR.data()[n].imag(0);
  }
  s.ULRINV = fresh_inverse(s.UL, s.UR);
  s.iseed = c.stuck ? 0 : 8642 + c.block;
  s.w.block = block;
}

// Couplings are large so that ratios lie far from 1 and both outcomes are frequent; blocks of
// 2, 3 and 5 leave a shorter last block, a block of 64 holds the whole call.
const UpdCase kUpdCases[] = {
    {"3x3 complex, U > 0, N = 2, block 3", 3, 3, 9, 2, 4.0, 2.0, false, 3, false},
    {"2x3 real, U < 0, N = 1, block 2", 2, 3, 5, 1, -6.0, 8.0, true, 2, false},
    {"3x2 complex, U < 0, N = 3, block 5", 3, 2, 4, 3, -6.0, 8.0, false, 5, false},
    {"4x3 complex, U > 0, N = 2, block 64", 4, 3, 12, 2, 3.0, 6.0, false, 64, false},
    {"4x4 complex, U > 0, N = 4, block 4", 4, 4, 16, 4, 2.0, 4.0, false, 4, false},
    {"3x3 complex, stuck generator, block 4", 3, 3, 7, 2, 4.0, 2.0, false, 4, true},
    {"2x3 real, stuck generator, block 64", 2, 3, 6, 1, -4.0, 4.0, true, 64, true},
};

}  // namespace

// A Hubbard pass and the three J passes of a slice, blocked and one at a time from the same
// state: the same decisions (fields, statistics, stream), the same rows of UR bit for bit (the
// rescaling is the same arithmetic), ULRINV equal to rounding and still the inverse of UL UR.
TEST(BlockedUpdates, MakeTheDecisionsOfTheOneAtATimePath) {
  const int nt = 3;
  for (const UpdCase& c : kUpdCases) {
    SCOPED_TRACE(c.name);
    UpdState ref, blk;
    setup(ref, c, 1);
    setup(blk, c, c.block);
    int accepted = 0, proposed = 0;
    for (int pass = 0; pass <= blk.b.nfam; ++pass) {
      SCOPED_TRACE(pass == 0 ? std::string("U") : "J family " + std::to_string(pass));
      if (pass == 0) {
        upgradeu(ref.b, nt, ref.iseed, ref.UL, ref.UR, ref.ULRINV, ref.w);
        upgradeu(blk.b, nt, blk.iseed, blk.UL, blk.UR, blk.ULRINV, blk.w);
        proposed += blk.b.ndim;
      } else {
        upgradej(ref.b, nt, pass, ref.iseed, ref.UL, ref.UR, ref.ULRINV, ref.w);
        upgradej(blk.b, nt, pass, blk.iseed, blk.UL, blk.UR, blk.ULRINV, blk.w);
        proposed += blk.b.lfam;
      }
      ASSERT_TRUE(blk.b.nsigl_u == ref.b.nsigl_u);
      ASSERT_TRUE(blk.b.nsigl_k == ref.b.nsigl_k);
      EXPECT_EQ(blk.iseed, ref.iseed);
      EXPECT_TRUE(blk.b.obs == ref.b.obs);
      EXPECT_TRUE(blk.UR == ref.UR);
      // both against a fresh inverse, on the scale of the condition of UL UR
      const CMat inv = fresh_inverse(blk.UL, blk.UR);
      const double cond = max_abs(matmul(blk.UL, blk.UR)) * max_abs(inv) * blk.b.ne;
      EXPECT_LT(rel_diff(blk.ULRINV, inv), 256 * eps * cond);
      EXPECT_LT(rel_diff(blk.ULRINV, ref.ULRINV), 256 * eps * cond);
    }
    accepted = static_cast<int>(
        std::lround(blk.b.obs(27).real() * blk.b.ndim + blk.b.obs(29).real() * blk.b.lfam));
    EXPECT_GT(accepted, 0);
    if (!c.stuck) {
      EXPECT_LT(accepted, proposed);
    }
  }
}

// Rejecting everything in blocks keeps UR and ULRINV bit for bit and still draws twice per
// proposal.
TEST(BlockedUpdates, RejectAllKeepsTheStateInBlocks) {
  UpdState ref, blk;
  const UpdCase c{"3x3", 3, 3, 9, 2, 4.0, 2.0, false, 4, false};
  setup(ref, c, 1);
  setup(blk, c, 4);
  ref.w.reject_all = blk.w.reject_all = true;
  const CMat ur = blk.UR, inv = blk.ULRINV;
  for (UpdState* s : {&ref, &blk}) {
    upgradeu(s->b, 2, s->iseed, s->UL, s->UR, s->ULRINV, s->w);
    for (int nf = 1; nf <= 3; ++nf) upgradej(s->b, 2, nf, s->iseed, s->UL, s->UR, s->ULRINV, s->w);
  }
  EXPECT_EQ(blk.iseed, ref.iseed);
  EXPECT_TRUE(blk.UR == ur);
  EXPECT_TRUE(blk.ULRINV == inv);
  EXPECT_TRUE(blk.b.obs == ref.b.obs);
}

// The Hubbard pass (k rows per block) and the J pass (2k rows) share the block workspace: once
// sized for the larger, alternating passes do not reallocate it.
TEST(BlockedUpdates, PassesShareTheWorkspace) {
  UpdState s;
  setup(s, {"3x3", 3, 3, 9, 2, 4.0, 2.0, false, 3, false}, 3);
  upgradeu(s.b, 1, s.iseed, s.UL, s.UR, s.ULRINV, s.w);
  upgradej(s.b, 1, 1, s.iseed, s.UL, s.UR, s.ULRINV, s.w);
  const cplx* t = s.w.t.data();
  for (int nt = 2; nt <= 3; ++nt) {
    upgradeu(s.b, nt, s.iseed, s.UL, s.UR, s.ULRINV, s.w);
    EXPECT_EQ(s.w.t.rows(), 6);  // a Hubbard pass keeps the J pass's size (no shrink and regrow)
    upgradej(s.b, nt, 2, s.iseed, s.UL, s.UR, s.ULRINV, s.w);
  }
  EXPECT_EQ(s.w.t.data(), t);
}

// The automatic choice: one at a time for few particles, blocks for many; an explicit block
// size is taken as it is.
TEST(BlockedUpdates, AutomaticBlockSize) {
  EXPECT_EQ(update_block(4, 0, false), 1);
  EXPECT_EQ(update_block(4, 0, true), 1);
  EXPECT_GT(update_block(144, 0, false), 1);
  EXPECT_GT(update_block(144, 0, true), 1);
  EXPECT_EQ(update_block(144, 1, true), 1);
  EXPECT_EQ(update_block(4, 7, false), 7);
}

// With a real, non-symmetric propagator (so that a transposed operand shows) the real products
// equal the complex ones on states of several widths, and a later, narrower state reuses the
// buffer. The complex reference is taken from a copy of E with zero imaginary parts.
TEST(RealPropagator, ProductsEqualTheComplexProducts) {
  Blockc b;
  TinyParams tp;
  tp.nlx = 2;
  tp.nly = 3;
  make_state(b, tp, /*model=*/false);
  const int ndim = b.ndim;
  const CMat Ec = random_cmat(ndim, ndim, 3u), Fc = random_cmat(ndim, ndim, 4u);
  b.urt_re = DMat(ndim, ndim);
  b.urtm1_re = DMat(ndim, ndim);
  for (std::size_t k = 0; k < Ec.size(); ++k) {
    b.urt_re.data()[k] = Ec.data()[k].real();
    b.urtm1_re.data()[k] = Fc.data()[k].real();
    b.urt_tot.data()[k] = Ec.data()[k].real();
    b.urtm1_tot.data()[k] = Fc.data()[k].real();
  }

  using Hop = void (*)(const Blockc&, CMat&, HopWork&);
  struct Case {
    const char* name;
    Hop k;
    bool right;  // A has ndim rows (R) or ndim columns (L)
  };
  const Case cases[] = {{"mmthr", mmthr, true},
                        {"mmthrm1", mmthrm1, true},
                        {"mmthl", mmthl, false},
                        {"mmthlm1", mmthlm1, false}};
  HopWork fast, ref;
  ref.complex_product = true;
  for (int width : {7, 5, 1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(width));
      const CMat A0 =
          c.right ? random_cmat(ndim, width, 10u + width) : random_cmat(width, ndim, 20u + width);
      CMat A = A0, B = A0;
      c.k(b, A, fast);
      c.k(b, B, ref);
      // the reference against the dense product, so that neither path can be the wrong one
      const CMat& E = (c.k == mmthr || c.k == mmthl) ? b.urt_tot : b.urtm1_tot;
      const CMat dense = c.right ? matmul(E, A0) : matmul(A0, E);
      const double scale = max_abs(dense) * ndim;
      EXPECT_LE(max_abs_diff(B, dense), 4 * eps * scale);
      EXPECT_LE(max_abs_diff(A, dense), 4 * eps * scale);
    }
    if (width == 7) {
      const cplx* z = fast.buf.data();
      for (const Case& c : cases) {  // narrower states must not reallocate
        CMat A = c.right ? random_cmat(ndim, 2, 1u) : random_cmat(2, ndim, 1u);
        c.k(b, A, fast);
      }
      EXPECT_EQ(fast.buf.data(), z);
    }
  }
  // Without real copies (a propagator set only in complex form) the kernels use the complex one.
  b.urt_re = DMat();
  CMat A = random_cmat(ndim, 3, 5u);
  const CMat A0 = A;
  for (std::size_t k = 0; k < Ec.size(); ++k) b.urt_tot.data()[k] = Ec.data()[k];
  mmthr(b, A, fast);
  const CMat dense = matmul(b.urt_tot, A0);
  EXPECT_LE(max_abs_diff(A, dense), 4 * eps * max_abs(dense) * ndim);
}

namespace {

// A chain on a tiny lattice through the real set-up path, on the reference path (one field at a
// time, complex hopping product) or the fast one (blocks of `block`, real hopping product).
struct Sim {
  Blockc b;
  BlockObs o;
  Projector p;
};

struct SweepCase {
  const char* name;
  int nlx, nly, ne;  // ne = -1: half filling
  int ltrot, quench, nwrap;
  double rhub1, rhub2, rj;
  int n_sun;
  int block;
  int order = 0;       // visiting order of the updates
  bool stuck = false;  // generator stuck at 0: every proposal with P > 0 accepted
};

void build(Sim& s, const SweepCase& c, bool fast) {
  TinyParams tp;
  tp.nlx = c.nlx;
  tp.nly = c.nly;
  tp.ne = c.ne;
  tp.ltrot = c.ltrot;
  tp.ltrot_quench = c.quench;
  tp.nwrap = c.nwrap;
  tp.beta = 0.1 * c.ltrot;
  tp.rhub1 = c.rhub1;
  tp.rhub2 = c.rhub2;
  tp.rj = c.rj;
  tp.n_sun = c.n_sun;
  tp.nbin = 2;
  tp.nsweep = 2;
  make_state(s.b, tp, /*model=*/true);
  random_fields(s.b, 271u + static_cast<unsigned>(c.nlx * 10 + c.nly));
  allocate_obs(s.o, s.b.lq, s.b.norb, s.b.ltrot);
  allocate_projector(s.b, s.p);
  s.b.order = c.order;
  s.p.iseed = c.stuck ? 0 : 918273;
  s.p.upd.block = fast ? c.block : 1;
  s.p.hop.complex_product = !fast;
  initial_propagation(s.b, s.p);
}

// Couplings well above the production ones, so that both outcomes are frequent; blocks that do
// not divide the number of sites or bonds, and one larger than all of them.
const SweepCase kSweepCases[] = {
    {"3x3, U = 4, J = 0.5, N = 2, block 4", 3, 3, -1, 8, 0, 4, 4.0, 4.0, 0.5, 2, 4},
    {"3x2, ramp U = 0..6, J = 1, N = 3, block 3", 3, 2, -1, 8, 2, 4, 0.0, 6.0, 1.0, 3, 3},
    {"2x3, U = -4, J = 0.7, N = 2, ne = 4, block 5", 2, 3, 4, 8, 0, 2, -4.0, -4.0, 0.7, 2, 5},
    {"4x3, U = 5, J off, N = 2, block 64", 4, 3, -1, 6, 0, 3, 5.0, 5.0, 0.0, 2, 64},
};

// Whole sweeps, fast against reference from the same fields and seed: after every sweep the same
// fields, the same stream and acceptance statistics (the same decisions), and UR, ULRINV, the
// measured Green function and the accumulated observables equal to 1e-10 relative.
void follow_the_reference_chain(const SweepCase* cases, std::size_t count) {
  for (const SweepCase& c : std::vector<SweepCase>(cases, cases + count)) {
    SCOPED_TRACE(c.name);
    Sim ref, fast;
    build(ref, c, false);
    build(fast, c, true);
    for (int k = 1; k <= 3; ++k) {
      SCOPED_TRACE("sweep " + std::to_string(k));
      sweep(ref.b, ref.o, ref.p);
      sweep(fast.b, fast.o, fast.p);
      ASSERT_TRUE(fast.b.nsigl_u == ref.b.nsigl_u);
      ASSERT_TRUE(fast.b.nsigl_k == ref.b.nsigl_k);
      EXPECT_EQ(fast.p.iseed, ref.p.iseed);
      EXPECT_TRUE(fast.b.obs == ref.b.obs);
      EXPECT_LT(rel_diff(fast.p.UR, ref.p.UR), 1e-10);
      EXPECT_LT(rel_diff(fast.p.ULRINV, ref.p.ULRINV), 1e-10);
      EXPECT_LT(rel_diff(fast.b.grup, ref.b.grup), 1e-10);
      using Corr = Array<cplx, 3> BlockObs::*;
      for (Corr X : {&BlockObs::den, &BlockObs::spin, &BlockObs::spinpm, &BlockObs::onswave}) {
        const Array<cplx, 3>& a = fast.o.*X;
        const Array<cplx, 3>& r = ref.o.*X;
        double d = 0, m = 0;
        for (std::size_t n = 0; n < r.size(); ++n) {
          d = std::max(d, std::abs(a.data()[n] - r.data()[n]));
          m = std::max(m, std::abs(r.data()[n]));
        }
        EXPECT_LE(d, 1e-10 * m);
      }
      EXPECT_NEAR(fast.o.double_ocupy, ref.o.double_ocupy, 1e-10 * std::abs(ref.o.double_ocupy));
    }
    // the sweeps must have moved fields of both kinds
    const double acc_u = ref.b.obs(27).real(), acc_j = ref.b.obs(29).real();
    if (std::abs(c.rhub2) > 0) {
      EXPECT_GT(acc_u, 0);
    }
    if (c.rj > 0) {
      EXPECT_GT(acc_j, 0);
    }
  }
}

}  // namespace

TEST(BlockedSweeps, FollowTheReferenceChain) {
  follow_the_reference_chain(kSweepCases, std::size(kSweepCases));
}

// The fused order, blocked against one field at a time: blocks of whole loops (one loop, or all
// of them in a block of 64) and of pairs that do not divide the bonds; a lattice one cell long,
// whose loops are single pairs carrying both bonds; J alone; and a stuck generator, which
// accepts nearly everything, so that a block's changes outnumber its rows.
TEST(FusedSweeps, FollowTheReferenceChain) {
  const SweepCase cases[] = {
      {"3x3, U = 4, J = 0.5, N = 2, block 4", 3, 3, -1, 8, 0, 4, 4.0, 4.0, 0.5, 2, 4, 1},
      {"3x2, ramp U = 0..6, J = 1, N = 3, block 3", 3, 2, -1, 8, 2, 4, 0.0, 6.0, 1.0, 3, 3, 1},
      {"2x3, U = -4, J = 0.7, N = 2, ne = 4, block 5", 2, 3, 4, 8, 0, 2, -4.0, -4.0, 0.7, 2, 5, 1},
      {"4x3, U off, J = 2, N = 2, block 64", 4, 3, -1, 6, 0, 3, 0.0, 0.0, 2.0, 2, 64, 1},
      {"1x3, U = 4, J = 1, N = 2, block 2", 1, 3, -1, 8, 0, 4, 4.0, 4.0, 1.0, 2, 2, 1},
      {"3x3, stuck generator, block 4", 3, 3, -1, 4, 0, 4, 2.0, 2.0, 0.5, 2, 4, 1, true},
  };
  follow_the_reference_chain(cases, std::size(cases));
}

// With every proposal rejected the fields stay, and the fused calls must propagate the states
// exactly as the default order's kernels do: both orders, blocked and one at a time, give the
// same UR, UL and ULRINV to rounding, the same measurements and the same stream.
TEST(FusedSweeps, PropagateAsTheDefaultOrderWhenNothingIsAccepted) {
  const SweepCase c{"3x3, U = 4, J = 0.5, N = 2", 3, 3, -1, 8, 2, 4, 2.0, 4.0, 0.5, 2, 4};
  for (int block : {1, 4}) {
    SCOPED_TRACE("block " + std::to_string(block));
    Sim def, fus;
    SweepCase cf = c;
    cf.order = 1;
    build(def, c, true);
    build(fus, cf, true);
    def.p.upd.block = fus.p.upd.block = block;
    def.p.upd.reject_all = fus.p.upd.reject_all = true;
    for (int k = 0; k < 2; ++k) {
      sweep(def.b, def.o, def.p);
      sweep(fus.b, fus.o, fus.p);
    }
    EXPECT_EQ(fus.p.iseed, def.p.iseed);
    EXPECT_TRUE(fus.b.nsigl_u == def.b.nsigl_u);
    EXPECT_TRUE(fus.b.nsigl_k == def.b.nsigl_k);
    EXPECT_LT(rel_diff(fus.p.UR, def.p.UR), 1e-10);
    EXPECT_LT(rel_diff(fus.p.UL, def.p.UL), 1e-10);
    EXPECT_LT(rel_diff(fus.p.ULRINV, def.p.ULRINV), 1e-10);
    EXPECT_LT(rel_diff(fus.b.grup, def.b.grup), 1e-10);
    EXPECT_NEAR(fus.o.double_ocupy, def.o.double_ocupy, 1e-10 * std::abs(def.o.double_ocupy));
  }
}

// The loops of families 1 and 2: every site once, every bond of either family once, each at the
// positions the update passes use; nly loops of 2 nlx sites.
TEST(FusedLoops, CoverTheLatticeWithClosedLoops) {
  for (auto [nlx, nly] :
       {std::pair{1, 3}, std::pair{2, 2}, std::pair{3, 3}, std::pair{4, 2}, std::pair{2, 5}}) {
    SCOPED_TRACE(std::to_string(nlx) + "x" + std::to_string(nly));
    TinyParams tp;
    tp.nlx = nlx;
    tp.nly = nly;
    Blockc b;
    make_state(b, tp, /*model=*/false);
    const FusedLoops L = fused_loops(b);
    ASSERT_EQ(L.count(), nly);
    std::vector<int> site_seen(b.ndim + 1, 0),
        bond_seen[2] = {std::vector<int>(b.lq + 1, 0), std::vector<int>(b.lq + 1, 0)};
    for (int k = 0; k < L.count(); ++k) {
      const int o = L.first[k], n = L.first[k + 1] - o;
      ASSERT_EQ(n, 2 * nlx);
      for (int p = 0; p < n; ++p) ++site_seen[L.sites[o + p]];
      for (int j = 0; j < n / 2; ++j) {
        const int q1 = L.bond1[o / 2 + j], q2 = L.bond2[o / 2 + j];
        ++bond_seen[0][q1];
        ++bond_seen[1][q2];
        EXPECT_EQ(L.sites[o + 2 * j], b.l_bonds(q1, 0));
        EXPECT_EQ(L.sites[o + 2 * j + 1], b.l_bonds(q1, 1));
        EXPECT_EQ(L.sites[o + L.pos2[o / 2 + j]], b.l_bonds(q2, 0));
        EXPECT_EQ(L.sites[o + 2 * j + 1], b.l_bonds(q2, 2));
      }
    }
    for (int i = 1; i <= b.ndim; ++i) EXPECT_EQ(site_seen[i], 1) << "site " << i;
    for (int q = 1; q <= b.lq; ++q) {
      EXPECT_EQ(bond_seen[0][q], 1) << "family 1, bond " << q;
      EXPECT_EQ(bond_seen[1][q], 1) << "family 2, bond " << q;
    }
  }
}

namespace {

// Every number of a text file: plain reals and both parts of "(re,im)".
std::vector<double> numbers(const std::filesystem::path& f) {
  static const std::regex num(R"([-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?)");
  std::vector<double> v;
  const std::string text = read_file(f);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), num); it != std::sregex_iterator();
       ++it)
    v.push_back(std::stod(it->str()));
  return v;
}

// Two bins of the bin loop (each starting from a projector rebuilt from the fields) with their
// result files, in the current directory.
void two_bins(Sim& s) {
  for (int nbc = 1; nbc <= s.b.nbin; ++nbc) {
    if (nbc > 1) initial_propagation(s.b, s.p);
    init_obs(s.o);
    s.b.obs.fill(cplx(0, 0));
    s.p.nobs = 0;
    for (int k = 0; k < s.b.nsweep; ++k) sweep(s.b, s.o, s.p);
    RunLog quiet;
    preq(s.b, s.o, s.p.nobs, nbc, quiet);
  }
}

}  // namespace

// The result files of two bins written by both paths: the same records with numbers equal to
// 1e-10 of the file's largest value (files written in single precision: to one unit in their
// last place).
TEST(BlockedSweeps, ResultFilesAgree) {
  namespace fs = std::filesystem;
  const SweepCase c{"3x3 ramp, U and J, N = 2, block 4", 3, 3, -1, 8, 2, 4, 2.0, 4.0, 0.5, 2, 4};
  ScratchDir top("blocked_files");
  Sim ref, fast;
  build(ref, c, false);
  build(fast, c, true);
  for (auto [sim, dir] : {std::pair{&ref, "ref"}, std::pair{&fast, "fast"}}) {
    fs::create_directory(top.path() / dir);
    fs::current_path(top.path() / dir);
    two_bins(*sim);
  }
  fs::current_path(top.path());
  EXPECT_TRUE(fast.b.nsigl_u == ref.b.nsigl_u);
  EXPECT_TRUE(fast.b.nsigl_k == ref.b.nsigl_k);

  int files = 0;
  for (const std::string& name : result_files(ref.b.ltau)) {
    SCOPED_TRACE(name);
    const auto a = numbers(top.path() / "fast" / name), r = numbers(top.path() / "ref" / name);
    ASSERT_EQ(a.size(), r.size());
    ASSERT_FALSE(r.empty());
    double scale = 0;
    for (double x : r) scale = std::max(scale, std::abs(x));
    // the structure factors are written in single precision: allow one unit of the last place
    const bool single =
        name.rfind("AFM", 0) == 0 || name.rfind("spairm", 0) == 0 || name.rfind("cdw", 0) == 0;
    for (std::size_t k = 0; k < r.size(); ++k) {
      const double ulp = single ? 1.2e-7 * std::max(std::abs(a[k]), std::abs(r[k])) : 0.0;
      EXPECT_LE(std::abs(a[k] - r[k]), 1e-10 * scale + ulp) << "number " << k;
    }
    ++files;
  }
  EXPECT_EQ(files, static_cast<int>(result_files(0).size()));
}
