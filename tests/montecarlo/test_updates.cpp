// Tests of the Hubbard-U and J field updates against a Metropolis chain built from determinants
// of UL UR, and of their random-stream and acceptance bookkeeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/fixture.hpp"
#include "montecarlo/random.hpp"
#include "montecarlo/updates.hpp"
#include "propagation/mymats.hpp"

using namespace pqmc;
using namespace pqmc::testing;

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

struct Proj {
  CMat UL, UR, ULRINV;
};

CMat fresh_inverse(const CMat& UL, const CMat& UR) {
  CMat inv;
  DetRecord det{};
  inv_c1(matmul(UL, UR), inv, det);
  return inv;
}

// det(UL UR) as mantissa m and decimal exponent e, so that ratios do not overflow.
struct Det {
  cplx m;
  double e;
};
Det det_of(const CMat& UL, const CMat& UR) {
  CMat inv;
  DetRecord det{};
  inv_c1(matmul(UL, UR), inv, det);
  return {det[0], det[1].real()};
}
cplx ratio(const Det& num, const Det& den) { return num.m / den.m * std::pow(10.0, num.e - den.e); }

Proj make_proj(int ne, int ndim, bool real, unsigned seed) {
  Proj p{random_cmat(ne, ndim, seed), random_cmat(ndim, ne, seed + 1), CMat()};
  if (real) {
    for (std::size_t n = 0; n < p.UL.size(); ++n) p.UL.data()[n].imag(0);
    for (std::size_t n = 0; n < p.UR.size(); ++n) p.UR.data()[n].imag(0);
  }
  p.ULRINV = fresh_inverse(p.UL, p.UR);
  return p;
}

// Max-abs condition estimate of UL UR, the scale of the rounding error of any inverse of it.
double condition(const CMat& UL, const CMat& UR) {
  if (UL.rows() == 0) return 1;
  const CMat M = matmul(UL, UR);
  return max_abs(M) * max_abs(fresh_inverse(UL, UR)) * M.rows();
}

// ULRINV against a fresh inverse; the in-place corrections carry the rounding of every earlier
// step, so the scale is the worst condition seen since the last fresh inverse (cond_max).
void expect_inverse(const Proj& p, double& cond_max, const char* what) {
  const CMat ref = fresh_inverse(p.UL, p.UR);
  if (ref.size() == 0) return;
  cond_max = std::max(cond_max, condition(p.UL, p.UR));
  const double err = max_abs_diff(p.ULRINV, ref) / max_abs(ref);
  EXPECT_LT(err, 64 * eps * cond_max) << what;
}

int advance(int seed, int draws) {
  for (int n = 0; n < draws; ++n) ranf(seed);
  return seed;
}

// The chain a field pass must produce: every proposal weighted by the determinant ratio of
// UL UR with the changed rows of UR, raised to `power`, times the scalar and field-weight ratios.
struct Chain {
  std::vector<int> fields;
  CMat UR;
  int iseed = 0;
  int count = 0;
};

Chain reference_u(const Blockc& b, int nt, int iseed, const CMat& UL, const CMat& UR,
                  double power) {
  Chain c{{}, UR, iseed, 0};
  Det cur = det_of(UL, c.UR);
  for (int i = 1; i <= b.ndim; ++i) {
    const int k = nranf(c.iseed, 3);
    const int s = b.nsigl_u(i, nt), s_new = b.nflipl(s, k);
    CMat trial = c.UR;
    const cplx f = b.xsigma_u(s_new) / b.xsigma_u(s);
    for (int n = 1; n <= b.ne; ++n) trial(i, n) *= f;
    const Det next = det_of(UL, trial);
    const cplx r = ratio(next, cur) * b.deta_u(s, k);
    const double weight = std::pow(std::abs(r), power) * b.dgaml(s, k);
    const bool accept = ranf(c.iseed) < weight;
    c.fields.push_back(accept ? s_new : s);
    if (accept) c.UR = trial, cur = next, ++c.count;
  }
  return c;
}

Chain reference_j(const Blockc& b, int nt, int nf, int iseed, const CMat& UL, const CMat& UR,
                  double power) {
  Chain c{{}, UR, iseed, 0};
  Det cur = det_of(UL, c.UR);
  for (int bond = 1; bond <= b.lfam; ++bond) {
    const int i1 = b.l_bonds(bond, 0), i2 = b.l_bonds(bond, nf);
    const int k = nranf(c.iseed, 3);
    const int s = b.nsigl_k(bond, nf, nt), s_new = b.nflipl(s, k);
    CMat trial = c.UR;
    for (int n = 1; n <= b.ne; ++n) {
      trial(i1, n) *= b.xsigp2(s_new) / b.xsigp2(s);
      trial(i2, n) *= b.xsigm2(s_new) / b.xsigm2(s);
    }
    const Det next = det_of(UL, trial);
    const double weight = std::pow(std::abs(ratio(next, cur)), power) * b.dgaml(s, k);
    const bool accept = ranf(c.iseed) < weight;
    c.fields.push_back(accept ? s_new : s);
    if (accept) c.UR = trial, cur = next, ++c.count;
  }
  return c;
}

std::vector<int> fields_u(const Blockc& b, int nt) {
  std::vector<int> f;
  for (int i = 1; i <= b.ndim; ++i) f.push_back(b.nsigl_u(i, nt));
  return f;
}
std::vector<int> fields_j(const Blockc& b, int nt, int nf) {
  std::vector<int> f;
  for (int bond = 1; bond <= b.lfam; ++bond) f.push_back(b.nsigl_k(bond, nf, nt));
  return f;
}

struct Case {
  const char* name;
  int nlx, nly, ne, n_sun;
  double rhub, rj;
  bool real;
  int seed;
};

void setup(Blockc& b, const Case& c) {
  TinyParams p;
  p.nlx = c.nlx;
  p.nly = c.nly;
  p.ne = c.ne;
  p.n_sun = c.n_sun;
  p.rhub1 = p.rhub2 = c.rhub;
  p.rj = c.rj;
  p.beta = 1.0;
  p.ltrot = 8;  // dtau = 1/8
  make_state(b, p, /*model=*/false);
  random_fields(b, 97u + static_cast<unsigned>(c.seed));
}

// Couplings are large (dtau U up to 0.75, a_J up to 0.5), so that ratios lie far from 1 and
// rejections are frequent; odd N then tells |det|^N from |det|^(N-1).
const Case kCases[] = {
    {"2x2 complex, U > 0, N = 2", 2, 2, 3, 2, 4.0, 2.0, false, 11},
    {"2x3 real, U < 0, N = 1", 2, 3, 5, 1, -6.0, 8.0, true, 12},
    {"3x2 complex, U < 0, N = 3", 3, 2, 4, 3, -6.0, 8.0, false, 13},
    {"2x3 real, U > 0, N = 1", 2, 3, 2, 1, 6.0, 8.0, true, 14},
    {"3x2 complex, U > 0, N = 4", 3, 2, 5, 4, 3.0, 6.0, false, 15},
    {"2x3 ne = 0, U < 0, N = 1", 2, 3, 0, 1, -6.0, 8.0, false, 16},
    {"2x2 ne = 0, U < 0, N = 3", 2, 2, 0, 3, -6.0, 8.0, true, 17},
};

}  // namespace

// One Hubbard pass and the three J passes of a slice, each checked against the determinant
// chain: the same decisions (fields), the same stream, rows of UR rescaled to the new factors,
// ULRINV still the inverse of UL UR, and the accepted fraction in obs.
TEST(Updates, FollowTheDeterminantChain) {
  const int nt = 3;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Blockc b;
    setup(b, c);
    Proj p = make_proj(b.ne, b.ndim, c.real, 1000u + static_cast<unsigned>(c.seed));
    UpdateWork w;
    const double N = c.n_sun;
    int iseed = 4711 + 2 * c.seed;
    int accepted = 0, proposed = 0;
    double cond_max = condition(p.UL, p.UR);
    // whether weights with the power N - 1 would have decided otherwise on these streams
    bool u_power_matters = false, j_power_matters = false;

    {
      const Chain ref = reference_u(b, nt, iseed, p.UL, p.UR, N);
      const Chain alt = reference_u(b, nt, iseed, p.UL, p.UR, N - 1);
      const cplx obs27 = b.obs(27), obs28 = b.obs(28);
      upgradeu(b, nt, iseed, p.UL, p.UR, p.ULRINV, w);
      EXPECT_EQ(fields_u(b, nt), ref.fields);
      EXPECT_EQ(iseed, ref.iseed);
      EXPECT_LE(max_abs_diff(p.UR, ref.UR), 8 * eps * max_abs(ref.UR));
      expect_inverse(p, cond_max, "after upgradeu");
      EXPECT_EQ(b.obs(27), obs27 + cplx(double(ref.count) / b.ndim, 0));
      EXPECT_EQ(b.obs(28), obs28 + cplx(1, 0));
      accepted += ref.count;
      proposed += b.ndim;
      u_power_matters = ref.fields != alt.fields;
    }

    for (int nf = 1; nf <= b.nfam; ++nf) {
      SCOPED_TRACE(nf);
      const Chain ref = reference_j(b, nt, nf, iseed, p.UL, p.UR, N);
      const cplx obs29 = b.obs(29), obs30 = b.obs(30);
      const Chain alt = reference_j(b, nt, nf, iseed, p.UL, p.UR, N - 1);
      upgradej(b, nt, nf, iseed, p.UL, p.UR, p.ULRINV, w);
      EXPECT_EQ(fields_j(b, nt, nf), ref.fields);
      EXPECT_EQ(iseed, ref.iseed);
      EXPECT_LE(max_abs_diff(p.UR, ref.UR), 8 * eps * max_abs(ref.UR));
      expect_inverse(p, cond_max, "after upgradej");
      EXPECT_EQ(b.obs(29), obs29 + cplx(double(ref.count) / b.lfam, 0));
      EXPECT_EQ(b.obs(30), obs30 + cplx(1, 0));
      accepted += ref.count;
      proposed += b.lfam;
      j_power_matters = j_power_matters || ref.fields != alt.fields;
    }
    // the pass must have exercised both outcomes
    EXPECT_GT(accepted, 0);
    if (c.ne > 0) {
      EXPECT_LT(accepted, proposed);
    }
    // so that the odd-N cases tell |ratio|^N from |ratio|^(N-1), for U with ne = 0 (the scalar
    // ratio alone) and for J
    if (c.n_sun % 2 == 1) {
      EXPECT_TRUE(c.ne > 0 ? j_power_matters : u_power_matters);
    }
  }
}

// A generator stuck at 0 draws k = 1 and r = 0 forever: every proposal (all with P > 0 here) is
// accepted, so every field moves to nflipl(sigma, 1), the accepted fraction is exactly 1, and
// ULRINV survives a full pass of rank-one and rank-two corrections.
TEST(Updates, StuckGeneratorAcceptsEveryProposalWithTheFirstFlip) {
  const int nt = 5;
  const Case cases[] = {{"2x3 complex, N = 2", 2, 3, 4, 2, 4.0, 2.0, false, 0},
                        {"3x2 real, N = 1", 3, 2, 5, 1, -4.0, 4.0, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Blockc b;
    setup(b, c);
    Proj p = make_proj(b.ne, b.ndim, c.real, 77u);
    double cond_max = condition(p.UL, p.UR);
    UpdateWork w;
    int iseed = 0;
    b.obs(27) = cplx(0.25, 0);
    b.obs(28) = cplx(2, 0);

    const std::vector<int> old_u = fields_u(b, nt);
    const CMat old_ur = p.UR;
    upgradeu(b, nt, iseed, p.UL, p.UR, p.ULRINV, w);
    EXPECT_EQ(iseed, 0);
    for (int i = 1; i <= b.ndim; ++i) {
      EXPECT_EQ(b.nsigl_u(i, nt), b.nflipl(old_u[i - 1], 1)) << "site " << i;
      // row i now carries xsigma_u of the new field in place of the old one (the rounding of
      // delta = f - 1 is carried into the row, hence the scale 1 + |delta|)
      const cplx f = b.xsigma_u(b.nsigl_u(i, nt)) / b.xsigma_u(old_u[i - 1]);
      const double scale = 4 * eps * (1 + std::abs(b.delta_u(old_u[i - 1], 1)));
      for (int n = 1; n <= b.ne; ++n)
        EXPECT_LE(std::abs(p.UR(i, n) - f * old_ur(i, n)), scale * std::abs(old_ur(i, n)));
    }
    EXPECT_EQ(b.obs(27), cplx(1.25, 0));
    EXPECT_EQ(b.obs(28), cplx(3, 0));
    expect_inverse(p, cond_max, "after upgradeu");

    for (int nf = 1; nf <= b.nfam; ++nf) {
      SCOPED_TRACE(nf);
      const std::vector<int> old_j = fields_j(b, nt, nf);
      const CMat before = p.UR;
      upgradej(b, nt, nf, iseed, p.UL, p.UR, p.ULRINV, w);
      EXPECT_EQ(iseed, 0);
      for (int bond = 1; bond <= b.lfam; ++bond) {
        const int s = old_j[bond - 1], s_new = b.nflipl(s, 1);
        EXPECT_EQ(b.nsigl_k(bond, nf, nt), s_new) << "bond " << bond;
        const int i1 = b.l_bonds(bond, 0), i2 = b.l_bonds(bond, nf);
        const double f1 = b.xsigp2(s_new) / b.xsigp2(s), f2 = b.xsigm2(s_new) / b.xsigm2(s);
        const double scale1 = 4 * eps * (1 + std::abs(b.dellp2(s, 1)));
        const double scale2 = 4 * eps * (1 + std::abs(b.dellm2(s, 1)));
        for (int n = 1; n <= b.ne; ++n) {
          EXPECT_LE(std::abs(p.UR(i1, n) - f1 * before(i1, n)), scale1 * std::abs(before(i1, n)));
          EXPECT_LE(std::abs(p.UR(i2, n) - f2 * before(i2, n)), scale2 * std::abs(before(i2, n)));
        }
      }
      expect_inverse(p, cond_max, "after upgradej");
    }
    EXPECT_EQ(b.obs(29), cplx(3, 0));  // three calls, all proposals accepted in each
    EXPECT_EQ(b.obs(30), cplx(3, 0));
  }
}

// With U = J = 0 the matrices drop out (D = det = 1) and P = dgaml; from fields +-2 every
// proposal has P >= 1 and is accepted. The test draw is made all the same: the fields follow the
// k of every other draw and the stream ends 2 draws per site or bond further on.
TEST(Updates, WeightAtLeastOneIsAcceptedAndStillConsumesTheTestDraw) {
  const int nt = 2;
  Blockc b;
  setup(b, {"2x3", 2, 3, 3, 2, 0.0, 0.0, false, 0});
  for (int i = 1; i <= b.ndim; ++i) b.nsigl_u(i, nt) = i % 2 ? 2 : -2;
  for (int nf = 1; nf <= b.nfam; ++nf)
    for (int bond = 1; bond <= b.lfam; ++bond) b.nsigl_k(bond, nf, nt) = (bond + nf) % 2 ? -2 : 2;
  Proj p = make_proj(b.ne, b.ndim, false, 5u);
  UpdateWork w;
  const int seed0 = 918273645;
  int iseed = seed0;

  int s = seed0;
  std::vector<int> expect;
  for (int i = 1; i <= b.ndim; ++i) {
    expect.push_back(b.nflipl(b.nsigl_u(i, nt), nranf(s, 3)));
    ranf(s);
  }
  upgradeu(b, nt, iseed, p.UL, p.UR, p.ULRINV, w);
  EXPECT_EQ(fields_u(b, nt), expect);
  EXPECT_EQ(iseed, advance(seed0, 2 * b.ndim));
  EXPECT_EQ(b.obs(27), cplx(1, 0));
  EXPECT_EQ(b.obs(28), cplx(1, 0));

  for (int nf = 1; nf <= b.nfam; ++nf) {
    const int start = iseed;
    expect.clear();
    for (int bond = 1; bond <= b.lfam; ++bond) {
      expect.push_back(b.nflipl(b.nsigl_k(bond, nf, nt), nranf(s, 3)));
      ranf(s);
    }
    upgradej(b, nt, nf, iseed, p.UL, p.UR, p.ULRINV, w);
    EXPECT_EQ(fields_j(b, nt, nf), expect) << "family " << nf;
    EXPECT_EQ(iseed, advance(start, 2 * b.lfam));
  }
  EXPECT_EQ(b.obs(29), cplx(3, 0));
  EXPECT_EQ(b.obs(30), cplx(3, 0));
}

// Rejecting every proposal holds fields, UR and ULRINV bit for bit, still consumes two draws per
// site or bond, adds nothing to the accepted fractions and counts the calls.
TEST(Updates, RejectAllKeepsTheStateAndTheStream) {
  const int nt = 4;
  Blockc b;
  setup(b, {"3x2", 3, 2, 4, 2, 4.0, 2.0, false, 21});
  Proj p = make_proj(b.ne, b.ndim, false, 9u);
  UpdateWork w;
  w.reject_all = true;
  b.obs(27) = cplx(0.5, 0);
  b.obs(29) = cplx(0.5, 0);
  const Array<int, 2> nsigl_u = b.nsigl_u;
  const Array<int, 3> nsigl_k = b.nsigl_k;
  const CMat ur = p.UR, ulrinv = p.ULRINV;
  const int seed0 = 13579;
  int iseed = seed0;

  upgradeu(b, nt, iseed, p.UL, p.UR, p.ULRINV, w);
  EXPECT_EQ(iseed, advance(seed0, 2 * b.ndim));
  for (int nf = 1; nf <= b.nfam; ++nf) upgradej(b, nt, nf, iseed, p.UL, p.UR, p.ULRINV, w);
  EXPECT_EQ(iseed, advance(seed0, 2 * b.ndim + 2 * b.nfam * b.lfam));

  EXPECT_TRUE(b.nsigl_u == nsigl_u);
  EXPECT_TRUE(b.nsigl_k == nsigl_k);
  EXPECT_TRUE(p.UR == ur);
  EXPECT_TRUE(p.ULRINV == ulrinv);
  EXPECT_EQ(b.obs(27), cplx(0.5, 0));
  EXPECT_EQ(b.obs(28), cplx(1, 0));
  EXPECT_EQ(b.obs(29), cplx(0.5, 0));
  EXPECT_EQ(b.obs(30), cplx(3, 0));
}

// A bond whose 2x2 matrix A has A22 = 0 exactly but det A = -A12 A21 != 0: the Schur complement
// of A22 does not exist, the proposal is still accepted (stuck generator) and ULRINV must stay
// the inverse. Construction: UL UR = 1 exactly with ULRINV = 1, UR(i2, :) = (t, 0, 0) with
// F t = 1 in floating point and UL(:, i2) = (-1, 1, 0), so that x2 u2 = -1; the other rows and
// columns make UL UR = 1 and give A12 = E pr, A21 = q.
TEST(Updates, ZeroPivotOfTheBondMatrixUsesTheDirectInverse) {
  const int nt = 1, nf = 2;
  Blockc b;
  setup(b, {"2x2", 2, 2, 3, 1, 2.0, 4.0, false, 0});
  const int sigma = -1;
  b.nsigl_k(1, nf, nt) = sigma;
  const double E = b.dellp2(sigma, 1), F = b.dellm2(sigma, 1);
  ASSERT_NE(E, 0.0);
  double t = 1.0 / F;
  for (int step = 0; step < 8 && F * t != 1.0; ++step)
    t = std::nextafter(t, F * t < 1.0 ? (F > 0 ? 1e300 : -1e300) : (F > 0 ? -1e300 : 1e300));
  ASSERT_EQ(F * t, 1.0);

  const int i1 = b.l_bonds(1, 0), i2 = b.l_bonds(1, nf);
  std::vector<int> others;
  for (int i = 1; i <= b.ndim; ++i)
    if (i != i1 && i != i2) others.push_back(i);
  const int j = others[0], j2 = others[1];
  const double pr = 0.5, q = 0.75;
  Proj p{CMat(3, b.ndim), CMat(b.ndim, 3), CMat(3, 3)};
  p.UR(i2, 1) = t, p.UL(1, i2) = -1, p.UL(2, i2) = 1;  // x2 u2 = F t (-1) = -1
  p.UR(j, 1) = t, p.UL(1, j) = 1, p.UL(2, j) = -1;     // cancels site i2 in UL UR
  p.UR(i1, 2) = pr, p.UL(1, i1) = q;                   // A12 = E pr, A21 = F t q = q
  p.UR(j2, 2) = pr, p.UL(1, j2) = -q;                  // cancels site i1
  for (int m = 1; m <= 3; ++m) p.UR(others[1 + m], m) = 1, p.UL(m, others[1 + m]) = 1;
  for (int m = 1; m <= 3; ++m) p.ULRINV(m, m) = 1;
  ASSERT_LT(max_abs_diff(matmul(p.UL, p.UR), p.ULRINV), 4 * eps);
  double cond_max = 1;

  UpdateWork w;
  int iseed = 0;
  upgradej(b, nt, nf, iseed, p.UL, p.UR, p.ULRINV, w);
  EXPECT_EQ(b.nsigl_k(1, nf, nt), b.nflipl(sigma, 1));
  EXPECT_EQ(b.obs(29), cplx(1, 0));
  for (std::size_t n = 0; n < p.ULRINV.size(); ++n)
    ASSERT_TRUE(std::isfinite(std::abs(p.ULRINV.data()[n])));
  expect_inverse(p, cond_max, "after the zero-pivot bond");
}
