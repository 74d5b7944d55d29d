// Checks of the exact Fock-space reference: the free projection in closed form, a dense
// computation in the full Fock space with interactions, and physics of the 2 x 2 cluster.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/fixture.hpp"
#include "common/fock_ed.hpp"
#include "core/error.hpp"
#include "propagation/mymats.hpp"

using namespace pqmc;
using namespace pqmc::testing;

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

DMat random_sym(int n, unsigned seed) {
  const CMat A = random_cmat(n, n, seed);
  DMat T(n, n);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) T(i, j) = A(i, j).real() + A(j, i).real();
  return T;
}

// exp(-x T) of a real symmetric T through its eigen-decomposition.
CMat expm_sym(const DMat& T, double x) {
  const int n = T.rows();
  CMat Tc(n, n), U(n, n), E(n, n);
  DVec w(n);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) Tc(i, j) = T(i, j);
  diag_i(Tc, U, w);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i)
      for (int m = 1; m <= n; ++m) E(i, j) += U(i, m) * std::exp(-x * w(m)) * std::conj(U(j, m));
  return E;
}

// Free equal-time G = 1 - R (L R)^-1 L, R = exp(-tau dtau T) P, L = P^+ exp(-(ltrot-tau) dtau T).
CMat free_green(const EdInput& in, int tau) {
  const int ltrot = static_cast<int>(in.U.size());
  const CMat R = matmul(expm_sym(in.T, tau * in.dtau), in.P);
  const CMat L = matmul(adjoint(in.P), expm_sym(in.T, (ltrot - tau) * in.dtau));
  CMat LRinv(in.ne, in.ne);
  DetRecord det;
  inv_c1(matmul(L, R), LRinv, det);
  CMat G = matmul(matmul(R, LRinv), L);
  for (std::size_t k = 0; k < G.size(); ++k) G.data()[k] = -G.data()[k];
  for (int i = 1; i <= in.nsite; ++i) G(i, i) += 1.0;
  return G;
}

double scale_of(const CMat& A) { return std::max(1.0, max_abs(A)); }

struct FreeCase {
  const char* name;
  int nsite, ne, n_sun, ltrot;
  double dtau;
  int tau, tau0, tau1;
};

// Random T, non-orthonormal complex P (so that L and R differ), no interaction.
EdInput free_input(const FreeCase& c, unsigned seed) {
  EdInput in;
  in.nsite = c.nsite;
  in.ne = c.ne;
  in.n_sun = c.n_sun;
  in.dtau = c.dtau;
  in.T = random_sym(c.nsite, seed);
  in.P = random_cmat(c.nsite, c.ne, seed + 1);
  in.U.assign(c.ltrot, 0.0);
  in.fam[0] = {{1, 2}};
  return in;
}

}  // namespace

TEST(FockEd, FreeProjectionMatchesClosedForm) {
  const FreeCase cases[] = {
      {"one flavour", 6, 2, 1, 10, 0.1, 4, 3, 8},
      {"two flavours, off half filling", 8, 3, 2, 12, 0.1, 5, 0, 12},
      {"three flavours, end boundary", 5, 2, 3, 8, 0.15, 8, 2, 2},
      {"two flavours, start boundary", 7, 5, 2, 6, 0.2, 0, 1, 5},
  };
  unsigned seed = 11;
  for (const FreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const EdInput in = free_input(c, seed += 7);
    const CMat G = free_green(in, c.tau);
    const double tol = 1000 * eps * scale_of(G);
    const EdEqualTime et = ed_equal_time(in, c.tau);
    EXPECT_LT(max_abs_diff(et.green, G), tol);

    if (c.n_sun >= 2) {
      // Wick with two identical, independent flavours: <n_i1 n_i2> = (1 - G_ii)^2 and
      // szsz(i, j) = 2 <c+_i c_j> <c_i c+_j> = 2 (delta_ij - G(j, i)) G(i, j).
      double d = 0;
      for (int i = 1; i <= c.nsite; ++i) d += ((1.0 - G(i, i)) * (1.0 - G(i, i))).real();
      EXPECT_NEAR(et.double_occ, d / c.nsite, tol);
      for (int j = 1; j <= c.nsite; ++j)
        for (int i = 1; i <= c.nsite; ++i) {
          const cplx zz = 2.0 * ((i == j ? 1.0 : 0.0) - G(j, i)) * G(i, j);
          EXPECT_NEAR(et.szsz(i, j), zz.real(), tol) << i << "," << j;
        }
    } else {
      EXPECT_TRUE(std::isnan(et.double_occ));
    }

    // Free time-displaced G(tau1, tau0) = exp(-(tau1 - tau0) dtau T) G(tau0).
    const CMat Gtau = matmul(expm_sym(in.T, (c.tau1 - c.tau0) * in.dtau), free_green(in, c.tau0));
    EXPECT_LT(max_abs_diff(ed_green_tau(in, c.tau0, c.tau1), Gtau), 1000 * eps * scale_of(Gtau));
  }
}

TEST(FockEd, FreeProjectionOnTheLatticeInput) {
  // Staggered trial Hamiltonian, so that the trial state is not an eigenstate of the hopping.
  Blockc b;
  TinyParams p;
  p.ltrot = 10;
  p.rhub1 = p.rhub2 = 0;
  p.rj = 0;
  p.itwist = 2;
  p.twistx = 0.3;
  make_state(b, p);
  const EdInput in = ed_input_from_state(b);
  ASSERT_EQ(in.nsite, 8);
  for (int tau : {0, 3, 10}) {
    const CMat G = free_green(in, tau);
    EXPECT_LT(max_abs_diff(ed_equal_time(in, tau).green, G), 1000 * eps * scale_of(G)) << tau;
  }
}

TEST(FockEd, RejectsInputItCannotRepresent) {
  const FreeCase c{"", 4, 2, 2, 4, 0.1, 0, 0, 0};
  EdInput in = free_input(c, 3);
  EXPECT_THROW(ed_equal_time(in, 5), Error);
  EXPECT_THROW(ed_green_tau(in, 3, 2), Error);
  in.fam[1] = {{1, 2}, {2, 3}};  // two bonds of one family on site 2
  EXPECT_THROW(ed_equal_time(in, 1), Error);
  in = free_input(c, 3);
  in.T(1, 2) += 0.5;
  EXPECT_THROW(ed_equal_time(in, 1), Error);
}

TEST(FockEd, HubbardRampOfTheLatticeInput) {
  Blockc b;
  TinyParams p;
  p.ltrot = 8;
  p.ltrot_quench = 2;
  p.rhub1 = 1.0;
  p.rhub2 = 5.0;
  make_state(b, p);
  const EdInput in = ed_input_from_state(b);
  const std::vector<double> want = {1, 1, 3, 5, 5, 3, 1, 1};
  EXPECT_EQ(in.U, want);
  for (int f = 0; f < 3; ++f) EXPECT_EQ(in.fam[f].size(), 4u);
}

namespace {

// Dense reference in the full Fock space of nsite * N modes, with the modes interleaved
// (mu = N (i - 1) + f - 1), unlike the flavour-major strings of the reference under test; the
// observables do not depend on that choice, the fermion signs do.
class DenseFock {
 public:
  explicit DenseFock(const EdInput& in) : in_(in), N_(in.n_sun), nmode_(in.nsite * in.n_sun) {
    dim_ = 1 << nmode_;
    ltrot_ = static_cast<int>(in.U.size());
    // The states reached: ne particles of every flavour, or one more in flavour 1. Every term
    // conserves the flavour numbers, so the exponentials are built on these states only.
    std::vector<int> sec;
    for (int s = 0; s < dim_; ++s) {
      bool ok = true;
      for (int f = 2; f <= N_; ++f) ok = ok && count(s, f) == in.ne;
      if (ok && (count(s, 1) == in.ne || count(s, 1) == in.ne + 1)) sec.push_back(s);
    }
    const int m = static_cast<int>(sec.size());
    // H_T and H_J,f on those states, column by column from the ladder operators.
    DMat HT(m, m);
    std::vector<DMat> HJ(3, DMat(m, m));
    for (int col = 0; col < m; ++col) {
      std::vector<double> e(dim_, 0.0), h(dim_, 0.0), a(dim_), aa(dim_);
      e[sec[col]] = 1;
      for (int f = 1; f <= N_; ++f)
        for (int i = 1; i <= in.nsite; ++i)
          for (int j = 1; j <= in.nsite; ++j) {
            const std::vector<double> v = ladder(mode(f, i), true, ladder(mode(f, j), false, e));
            for (int r = 0; r < dim_; ++r) h[r] += in.T(i, j) * v[r];
          }
      for (int r = 0; r < m; ++r) HT(r + 1, col + 1) = h[sec[r]];
      for (int fam = 0; fam < 3; ++fam)
        for (const auto& [s1, s2] : in.fam[fam]) {
          std::fill(a.begin(), a.end(), 0.0);
          bond_op(s1, s2, e, a);
          std::fill(aa.begin(), aa.end(), 0.0);
          bond_op(s1, s2, a, aa);
          for (int r = 0; r < m; ++r) HJ[fam](r + 1, col + 1) -= in.rj / (4.0 * N_) * aa[sec[r]];
        }
    }
    expT_ = embed(expm_sym(HT, in.dtau), sec);
    for (int fam = 0; fam < 3; ++fam) expJ_.push_back(embed(expm_sym(HJ[fam], in.dtau), sec));
  }

  struct Result {
    CMat green, green_tau;
    cplx double_occ;
    CMat szsz;
  };

  Result run(int tau, int tau0, int tau1) const {
    Result res;
    const int n = in_.nsite;
    const std::vector<cplx> psi = trial();
    const std::vector<cplx> R = right(psi, 0, tau), L = left(psi, tau);
    const cplx ovl = dot(L, R);
    res.green = CMat(n, n);
    res.szsz = CMat(n, n);
    res.double_occ = 0;
    for (int j = 1; j <= n; ++j) {
      const std::vector<cplx> cjR = ladder(mode(1, j), true, R);
      for (int i = 1; i <= n; ++i) res.green(i, j) = dot(L, ladder(mode(1, i), false, cjR)) / ovl;
    }
    // Diagonal operators: weights conj(L) R of the basis states.
    for (int s = 0; s < dim_; ++s) {
      const cplx w = std::conj(L[s]) * R[s] / ovl;
      if (w == cplx(0)) continue;
      for (int i = 1; i <= n; ++i) {
        res.double_occ += w * double(occ(s, 1, i) * occ(s, 2, i)) / double(n);
        for (int j = 1; j <= n; ++j)
          res.szsz(i, j) += w * double((occ(s, 1, i) - occ(s, 2, i)) * (occ(s, 1, j) - occ(s, 2, j)));
      }
    }
    // <L(tau1)| c_i B(tau1, tau0) c+_j |R(tau0)> / <L(tau0)|R(tau0)>
    const std::vector<cplx> R0 = right(psi, 0, tau0), L0 = left(psi, tau0), L1 = left(psi, tau1);
    const cplx ovl0 = dot(L0, R0);
    res.green_tau = CMat(n, n);
    for (int j = 1; j <= n; ++j) {
      const std::vector<cplx> X = right(ladder(mode(1, j), true, R0), tau0, tau1);
      for (int i = 1; i <= n; ++i)
        res.green_tau(i, j) = dot(L1, ladder(mode(1, i), false, X)) / ovl0;
    }
    return res;
  }

  // The operators of EdSunObs at boundary tau, each applied as written, from the ladder
  // operators of every mode (the flavour-changing c+_ia c_ib included).
  EdSunObs sun(int tau) const {
    const int n = in_.nsite;
    const std::vector<cplx> psi = trial();
    const std::vector<cplx> R = right(psi, 0, tau), L = left(psi, tau);
    const cplx ovl = dot(L, R);
    const auto expect = [&](const std::vector<cplx>& v) { return dot(L, v) / ovl; };
    // c+_{i,f} c_{j,g} v
    const auto hop = [&](int f, int i, int g, int j, const std::vector<cplx>& v) {
      return ladder(mode(f, i), true, ladder(mode(g, j), false, v));
    };
    const auto add = [](std::vector<cplx>& acc, const std::vector<cplx>& v, cplx c) {
      for (std::size_t k = 0; k < acc.size(); ++k) acc[k] += c * v[k];
    };
    const auto number = [&](int i, const std::vector<cplx>& v) {  // n_i v
      std::vector<cplx> out(dim_, 0.0);
      for (int f = 1; f <= N_; ++f) add(out, hop(f, i, f, i, v), 1.0);
      return out;
    };
    const auto s_ab = [&](int a, int b, int i, const std::vector<cplx>& v) {  // S^a_b(i) v
      std::vector<cplx> out = hop(a, i, b, i, v);
      if (a == b) add(out, number(i, v), -1.0 / N_);
      return out;
    };
    std::vector<std::pair<int, int>> bonds;
    for (int fam = 0; fam < 3; ++fam)
      bonds.insert(bonds.end(), in_.fam[fam].begin(), in_.fam[fam].end());
    const auto bond = [&](int b, const std::vector<cplx>& v) {  // A_b v
      std::vector<cplx> out(dim_, 0.0);
      const auto [a, c] = bonds[b];
      for (int f = 1; f <= N_; ++f) {
        add(out, hop(f, a, f, c, v), 1.0);
        add(out, hop(f, c, f, a, v), 1.0);
      }
      return out;
    };

    EdSunObs res;
    for (int f = 1; f <= N_; ++f)
      for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) res.ht += in_.T(i, j) * expect(hop(f, i, f, j, R));
    for (int i = 1; i <= n; ++i) {
      std::vector<cplx> x = number(i, R);
      add(x, R, -0.5 * N_);
      std::vector<cplx> y = number(i, x);
      add(y, x, -0.5 * N_);
      res.nsq += expect(y);
    }
    const int nb = static_cast<int>(bonds.size());
    res.bond = CVec(nb);
    res.bond2 = CMat(nb, nb);
    for (int c = 0; c < nb; ++c) {
      const std::vector<cplx> x = bond(c, R);
      res.bond(c + 1) = expect(x);
      for (int b = 0; b < nb; ++b) res.bond2(b + 1, c + 1) = expect(bond(b, x));
    }
    res.spin = CMat(n, n);
    for (int j = 1; j <= n; ++j)
      for (int b = 1; b <= N_; ++b)
        for (int a = 1; a <= N_; ++a) {
          const std::vector<cplx> x = s_ab(b, a, j, R);
          for (int i = 1; i <= n; ++i) res.spin(i, j) += expect(s_ab(a, b, i, x));
        }
    return res;
  }

 private:
  int mode(int f, int i) const { return N_ * (i - 1) + f - 1; }
  int occ(int s, int f, int i) const { return (s >> mode(f, i)) & 1; }
  int count(int s, int f) const {
    int c = 0;
    for (int i = 1; i <= in_.nsite; ++i) c += occ(s, f, i);
    return c;
  }
  // full-space matrix with the block A on the states sec, zero elsewhere
  CMat embed(const CMat& A, const std::vector<int>& sec) const {
    CMat M(dim_, dim_);
    for (std::size_t c = 0; c < sec.size(); ++c)
      for (std::size_t r = 0; r < sec.size(); ++r) M(sec[r] + 1, sec[c] + 1) = A(r + 1, c + 1);
    return M;
  }

  // c_mu v or c+_mu v
  std::vector<cplx> ladder(int mu, bool create, const std::vector<cplx>& v) const {
    std::vector<cplx> out(dim_, 0.0);
    for (int s = 0; s < dim_; ++s) {
      if (v[s] == cplx(0) || (((s >> mu) & 1) != 0) == create) continue;
      const double sign = (std::popcount(static_cast<unsigned>(s) & ((1u << mu) - 1)) & 1) ? -1 : 1;
      out[s ^ (1 << mu)] += sign * v[s];
    }
    return out;
  }
  std::vector<double> ladder(int mu, bool create, const std::vector<double>& v) const {
    std::vector<cplx> vc(v.begin(), v.end());
    std::vector<cplx> oc = ladder(mu, create, vc);
    std::vector<double> out(dim_);
    for (int s = 0; s < dim_; ++s) out[s] = oc[s].real();
    return out;
  }
  // out += A_b v, A_b = sum_f (c+_a c_c + c+_c c_a)
  void bond_op(int a, int c, const std::vector<double>& v, std::vector<double>& out) const {
    for (int f = 1; f <= N_; ++f) {
      const std::vector<double> x = ladder(mode(f, a), true, ladder(mode(f, c), false, v));
      const std::vector<double> y = ladder(mode(f, c), true, ladder(mode(f, a), false, v));
      for (int r = 0; r < dim_; ++r) out[r] += x[r] + y[r];
    }
  }
  std::vector<cplx> trial() const {
    std::vector<cplx> v(dim_, 0.0);
    v[0] = 1;
    for (int f = 1; f <= N_; ++f)
      for (int k = 1; k <= in_.ne; ++k) {
        std::vector<cplx> next(dim_, 0.0);
        for (int i = 1; i <= in_.nsite; ++i) {
          const std::vector<cplx> add = ladder(mode(f, i), true, v);
          for (int s = 0; s < dim_; ++s) next[s] += in_.P(i, k) * add[s];
        }
        v = next;
      }
    return v;
  }
  std::vector<cplx> matvec(const CMat& M, const std::vector<cplx>& v) const {
    std::vector<cplx> out(dim_, 0.0);
    for (int c = 0; c < dim_; ++c)
      if (v[c] != cplx(0))
        for (int r = 0; r < dim_; ++r) out[r] += M(r + 1, c + 1) * v[c];
    return out;
  }
  void hubbard(int nt, std::vector<cplx>& v) const {
    for (int s = 0; s < dim_; ++s) {
      double e = 0;
      for (int i = 1; i <= in_.nsite; ++i) {
        int ni = 0;
        for (int f = 1; f <= N_; ++f) ni += occ(s, f, i);
        e += (ni - 0.5 * N_) * (ni - 0.5 * N_);
      }
      v[s] *= std::exp(-in_.dtau * in_.U[nt - 1] / N_ * e);
    }
  }
  // B(to) ... B(from + 1) v
  std::vector<cplx> right(std::vector<cplx> v, int from, int to) const {
    for (int nt = from + 1; nt <= to; ++nt) {
      v = matvec(expT_, v);
      for (int fam = 0; fam < 3; ++fam) v = matvec(expJ_[fam], v);
      hubbard(nt, v);
    }
    return v;
  }
  // (<psi| B(ltrot) ... B(tau + 1))^+
  std::vector<cplx> left(std::vector<cplx> v, int tau) const {
    for (int nt = ltrot_; nt > tau; --nt) {
      hubbard(nt, v);
      for (int fam = 2; fam >= 0; --fam) v = matvec(expJ_[fam], v);
      v = matvec(expT_, v);
    }
    return v;
  }
  static cplx dot(const std::vector<cplx>& a, const std::vector<cplx>& b) {
    cplx s = 0;
    for (std::size_t k = 0; k < a.size(); ++k) s += std::conj(a[k]) * b[k];
    return s;
  }

  const EdInput& in_;
  int N_, nmode_, dim_ = 0, ltrot_ = 0;
  CMat expT_;
  std::vector<CMat> expJ_;
};

struct DenseCase {
  const char* name;
  int nsite, n_sun, ne;
  std::vector<std::pair<int, int>> fam[3];
};

// Bonds written in both orientations; one pair sits in two families.
const DenseCase dense_cases[] = {
    {"two flavours, 4 sites", 4, 2, 2, {{{1, 2}, {3, 4}}, {{2, 3}, {4, 1}}, {{2, 1}}}},
    {"three flavours, 3 sites", 3, 3, 1, {{{1, 2}}, {{3, 2}}, {{1, 3}}}},
    {"one flavour, 5 sites", 5, 1, 2, {{{1, 2}, {3, 4}}, {{5, 1}, {2, 3}}, {{4, 5}}}},
    {"four flavours, 2 sites", 2, 4, 1, {{{1, 2}}, {{2, 1}}, {}}},
};

// Random T and complex P, a J term and a Hubbard coupling of both signs over six slices.
EdInput dense_input(const DenseCase& c, unsigned seed) {
  EdInput in;
  in.nsite = c.nsite;
  in.n_sun = c.n_sun;
  in.ne = c.ne;
  in.T = random_sym(c.nsite, seed);
  in.P = random_cmat(c.nsite, c.ne, seed + 1);
  for (int f = 0; f < 3; ++f) in.fam[f] = c.fam[f];
  in.rj = 3.0;
  in.dtau = 0.2;
  in.U = {2.0, 3.5, -1.0, 4.0, 0.0, 1.5};
  return in;
}

double max_abs_diff(const CVec& a, const CVec& b) {
  double d = a.size() == b.size() ? 0 : 1e300;
  for (std::size_t k = 0; k < a.size() && k < b.size(); ++k)
    d = std::max(d, std::abs(a.data()[k] - b.data()[k]));
  return d;
}

}  // namespace

TEST(FockEd, InteractingProjectionMatchesDenseFockSpace) {
  unsigned seed = 101;
  for (const DenseCase& c : dense_cases) {
    SCOPED_TRACE(c.name);
    const EdInput in = dense_input(c, seed += 3);
    const int tau = 2, tau0 = 1, tau1 = 5;

    const DenseFock::Result ref = DenseFock(in).run(tau, tau0, tau1);
    const EdEqualTime et = ed_equal_time(in, tau);
    const double tol = 1000 * eps * scale_of(ref.green);
    EXPECT_LT(max_abs_diff(et.green, ref.green), tol);
    const CMat gt = ed_green_tau(in, tau0, tau1);
    EXPECT_LT(max_abs_diff(gt, ref.green_tau), 1000 * eps * scale_of(ref.green_tau));
    if (c.n_sun >= 2) {
      EXPECT_NEAR(et.double_occ, ref.double_occ.real(), tol);
      double imag = std::abs(ref.double_occ.imag());
      for (int j = 1; j <= c.nsite; ++j)
        for (int i = 1; i <= c.nsite; ++i) {
          EXPECT_NEAR(et.szsz(i, j), ref.szsz(i, j).real(), tol) << i << "," << j;
          imag = std::max(imag, std::abs(ref.szsz(i, j).imag()));
        }
      EXPECT_NEAR(et.imag_max, imag, tol);
    }
  }
}

// The energies', bonds' and SU(N) spin correlations' operators, evaluated through the
// flavour-conserving rewriting, against the same operators applied as written.
TEST(FockEd, SunObservablesMatchDenseFockSpace) {
  unsigned seed = 101;
  for (const DenseCase& c : dense_cases) {
    SCOPED_TRACE(c.name);
    const EdInput in = dense_input(c, seed += 3);
    const int tau = 2;
    const EdSunObs ref = DenseFock(in).sun(tau);
    const EdSunObs et = ed_sun_equal_time(in, tau);
    const double tol = 1000 * eps * std::max({1.0, max_abs(ref.bond2), max_abs(ref.spin)});
    EXPECT_LT(std::abs(et.ht - ref.ht), tol);
    EXPECT_LT(std::abs(et.nsq - ref.nsq), tol);
    EXPECT_LT(max_abs_diff(et.bond, ref.bond), tol);
    EXPECT_LT(max_abs_diff(et.bond2, ref.bond2), tol);
    EXPECT_LT(max_abs_diff(et.spin, ref.spin), tol);
    // Not trivially small: the J term's <A_b^2> and the spin correlations are of order one.
    EXPECT_GT(max_abs(ref.bond2), 0.1);
    if (c.n_sun > 1) {
      EXPECT_GT(max_abs(ref.spin), 0.1);
    }
  }
}

// Without interactions the projected states are the Slater determinants of
// R = exp(-tau dtau T) P and L = P^+ exp(-(ltrot - tau) dtau T).
TEST(FockEd, SlaterStatesAreTheFreeProjection) {
  const FreeCase c{"", 6, 2, 3, 6, 0.2, 2, 0, 0};
  EdInput in = free_input(c, 29);
  in.fam[0] = {{1, 2}, {3, 4}};
  in.fam[1] = {{2, 5}};
  in.fam[2] = {{6, 1}, {4, 5}};
  const CMat R = matmul(expm_sym(in.T, c.tau * in.dtau), in.P);
  const CMat L = matmul(adjoint(in.P), expm_sym(in.T, (c.ltrot - c.tau) * in.dtau));
  const EdSunObs s = ed_sun_slater(in, L, R), p = ed_sun_equal_time(in, c.tau);
  const double tol = 1000 * eps * std::max({1.0, max_abs(p.bond2), max_abs(p.spin)});
  EXPECT_LT(std::abs(s.ht - p.ht), tol);
  EXPECT_LT(std::abs(s.nsq - p.nsq), tol);
  EXPECT_LT(max_abs_diff(s.bond, p.bond), tol);
  EXPECT_LT(max_abs_diff(s.bond2, p.bond2), tol);
  EXPECT_LT(max_abs_diff(s.spin, p.spin), tol);
  EXPECT_THROW(ed_sun_slater(in, R, L), Error);  // shapes swapped
}

TEST(FockEd, RepulsiveHalfFilledClusterIsPhysical) {
  Blockc b;
  TinyParams p;
  p.ltrot = 40;
  p.beta = 2.0;
  p.rhub1 = p.rhub2 = 4.0;
  p.rj = 0.5;
  make_state(b, p);
  const EdInput in = ed_input_from_state(b);
  const int n = in.nsite, tau = b.ltrot_me;
  const EdEqualTime et = ed_equal_time(in, tau);

  // Particle number and total S^z of every flavour are conserved, so each is exact: the
  // boundary expectation of sum_i n_i,1 is ne, and sum_j (n_j,1 - n_j,2) annihilates the state.
  cplx nsum = 0;
  for (int i = 1; i <= n; ++i) nsum += 1.0 - et.green(i, i);
  EXPECT_NEAR(nsum.real(), in.ne, 1e3 * eps);
  EXPECT_NEAR(nsum.imag(), 0.0, 1e3 * eps);
  for (int i = 1; i <= n; ++i) {
    double row = 0;
    for (int j = 1; j <= n; ++j) {
      row += et.szsz(i, j);
      EXPECT_NEAR(et.szsz(i, j), et.szsz(j, i), 1e3 * eps);
    }
    EXPECT_NEAR(row, 0.0, 1e3 * eps) << i;
    EXPECT_GT(et.szsz(i, i), 0.0);
  }
  // A real trial state gives real expectations.
  EXPECT_LT(et.imag_max, 1e3 * eps);

  // Repulsion suppresses double occupancy below its free value.
  EdInput free = in;
  std::fill(free.U.begin(), free.U.end(), 0.0);
  free.rj = 0;
  const double d0 = ed_equal_time(free, tau).double_occ;
  EXPECT_GT(et.double_occ, 0.0);
  EXPECT_LT(et.double_occ, d0 - 0.02);

  // The equal-time limit of the time-displaced function is the equal-time G.
  EXPECT_LT(max_abs_diff(ed_green_tau(in, tau, tau), et.green), 1e3 * eps);
}
