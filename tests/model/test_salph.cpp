// Field values, weights, factors and ratio tables of the four-valued Hubbard-Stratonovich fields,
// and the ramp U(nt) of the Hubbard coupling.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/fixture.hpp"
#include "model/salph.hpp"

using namespace pqmc;
using namespace pqmc::testing;

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();
constexpr int values[4] = {-2, -1, 1, 2};

// Expected flip table: the three other values of l, in order.
int flip(int l, int k) {
  static constexpr int t[4][3] = {{-1, 1, 2}, {1, 2, -2}, {2, -2, -1}, {-2, -1, 1}};
  return t[l < 0 ? l + 2 : l + 1][k - 1];
}

struct Couplings {
  double dtau = 0.1, rhub = 4.0, rj = 1.0;
  int n_sun = 2;
};

void make_fields(Blockc& b, const Couplings& c) {
  TinyParams p;
  p.nlx = 1;
  p.nly = 1;
  p.beta = c.dtau * p.ltrot;
  p.rhub1 = p.rhub2 = c.rhub;
  p.rj = c.rj;
  p.n_sun = c.n_sun;
  make_state(b, p, false);  // sets rhub = rhub1 and calls salph
  ASSERT_DOUBLE_EQ(b.dtau, c.dtau);
}

// (1/4) sum_l gamma(l) f(l), the four-valued average
template <class F>
auto hs_average(const Blockc& b, F f) {
  decltype(f(1)) s{};
  for (int l : values) s += b.gaml(l) * f(l);
  return s / 4.0;
}

}  // namespace

TEST(Salph, FieldValuesWeightsAndFlips) {
  Blockc b;
  make_fields(b, {});
  const double eta[4] = {-3.301360247771569, -1.049295246550581, 1.049295246550581,
                         3.301360247771569};
  const double gam[4] = {0.18350341907227408, 1.8164965809277258, 1.8164965809277258,
                         0.18350341907227408};
  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ(b.etal(values[n]), eta[n]) << values[n];
    EXPECT_EQ(b.gaml(values[n]), gam[n]) << values[n];
    for (int k = 1; k <= 3; ++k) EXPECT_EQ(b.nflipl(values[n], k), flip(values[n], k));
  }
  // The l = 0 slots are never written.
  EXPECT_EQ(b.etal(0), 0.0);
  EXPECT_EQ(b.xsigma_u(0), cplx(0, 0));
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(b.nflipl(0, k), 0);
}

// Even moments (1/4) sum gamma eta^2m equal the Gaussian ones, (2m)!/m!, up to m = 3: the
// decoupling is exact through order lambda^3. Odd moments vanish by symmetry.
TEST(Salph, MomentsOfTheFourValuedSum) {
  Blockc b;
  make_fields(b, {});
  const double gaussian[4] = {1, 2, 12, 120};
  for (int m = 0; m < 4; ++m) {
    const double mom = hs_average(b, [&](int l) { return std::pow(b.etal(l), 2 * m); });
    EXPECT_NEAR(mom, gaussian[m], 8 * eps * gaussian[m]) << "eta^" << 2 * m;
    const double odd = hs_average(b, [&](int l) { return std::pow(b.etal(l), 2 * m + 1); });
    EXPECT_NEAR(odd, 0.0, 8 * eps * gaussian[m] * 4) << "eta^" << 2 * m + 1;
  }
}

// The tables reproduce exp(x) with x = lambda a^2 for an eigenvalue a of A, with the remainder
// -x^4/105 - x^5/225 - 0.00107 x^6 - ... of the four-valued sum. J term: lambda = rj dtau/(4N),
// U term: lambda = -dtau U/N.
TEST(Salph, DecouplingIsFourthOrderAccurate) {
  struct Case {
    double rhub, rj;
    int n_sun;
  };
  const Case cases[] = {{1.0, 4.0, 2}, {-1.5, 6.0, 3}, {0.5, 2.0, 1}};
  auto check = [](double sum, double x) {
    const double remainder = -std::pow(x, 4) / 105 - std::pow(x, 5) / 225;
    EXPECT_NEAR(sum - std::exp(x), remainder, 0.0016 * std::pow(x, 6) + 64 * eps) << "x " << x;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "U " << c.rhub << " J " << c.rj << " N " << c.n_sun);
    Blockc b;
    make_fields(b, {0.1, c.rhub, c.rj, c.n_sun});
    const double lam_j = c.rj * b.dtau / (4.0 * c.n_sun);
    const double lam_u = -b.dtau * c.rhub / c.n_sun;
    for (int a : {1, 2}) {
      check(hs_average(b, [&](int l) { return std::pow(b.xsigp2(l), a); }), lam_j * a * a);
      check(hs_average(b, [&](int l) { return std::pow(b.xsigm2(l), a); }), lam_j * a * a);
      const cplx su = hs_average(b, [&](int l) { return std::pow(b.xsigma_u(l), a); });
      check(su.real(), lam_u * a * a);
      EXPECT_NEAR(su.imag(), 0.0, 16 * eps);
    }
  }
}

TEST(Salph, HubbardFactorsForEachSignOfU) {
  struct Case {
    double rhub;
    bool phases;  // repulsive: |xsigma_u| = 1
  };
  for (Case c : {Case{0.0, true}, Case{4.0, true}, Case{-3.0, false}}) {
    SCOPED_TRACE(::testing::Message() << "U " << c.rhub);
    Blockc b;
    make_fields(b, {0.1, c.rhub, 1.0, 3});
    const double s = std::sqrt(b.dtau * std::abs(c.rhub) / 3);
    for (int l : values) {
      const cplx x = b.xsigma_u(l);
      if (c.phases) {
        EXPECT_NEAR(std::abs(x), 1.0, 2 * eps);
        EXPECT_NEAR(std::arg(x), s * b.etal(l), 4 * eps);
        EXPECT_NEAR(std::abs(b.xsigma_u(-l) - std::conj(x)), 0.0, 2 * eps);
      } else {
        EXPECT_EQ(x.imag(), 0.0);
        EXPECT_NEAR(x.real(), std::exp(s * b.etal(l)), 4 * eps * x.real());
      }
      for (int k = 1; k <= 3; ++k) {
        const int lp = flip(l, k);
        const double d = b.etal(lp) - b.etal(l);
        // alpha = i s (U >= 0) or s (U < 0)
        const cplx alpha = c.phases ? cplx(0, s) : cplx(s, 0);
        const cplx delta = std::exp(alpha * d) - 1.0, deta = std::exp(-alpha * d / 2.0);
        EXPECT_NEAR(std::abs(b.delta_u(l, k) - delta), 0.0, 16 * eps * std::abs(delta + 1.0));
        EXPECT_NEAR(std::abs(b.deta_u(l, k) - deta), 0.0, 16 * eps * std::abs(deta));
        if (!c.phases) {
          EXPECT_EQ(b.deta_u(l, k).imag(), 0.0);
        }
        if (c.rhub == 0) {
          EXPECT_EQ(x, cplx(1, 0));
          EXPECT_EQ(b.delta_u(l, k), cplx(0, 0));
          EXPECT_EQ(b.deta_u(l, k), cplx(1, 0));
        }
      }
    }
  }
}

TEST(Salph, JFactorsAndRatios) {
  for (double rj : {0.0, 2.5}) {
    SCOPED_TRACE(::testing::Message() << "J " << rj);
    Blockc b;
    make_fields(b, {0.2, 1.0, rj, 2});
    const double a_j = std::sqrt(rj * b.dtau / 8);
    for (int l : values) {
      EXPECT_EQ(b.xsigm2(l), b.xsigp2(-l));  // bit-identical by construction
      EXPECT_NEAR(b.xsigp2(l), std::exp(a_j * b.etal(l)), 2 * eps * b.xsigp2(l));
      if (rj == 0) {
        EXPECT_EQ(b.xsigp2(l), 1.0);
      }
      for (int k = 1; k <= 3; ++k) {
        const int lp = flip(l, k);
        const double dp = std::exp(a_j * (b.etal(lp) - b.etal(l))) - 1.0;
        const double dm = std::exp(-a_j * (b.etal(lp) - b.etal(l))) - 1.0;
        EXPECT_NEAR(b.dellp2(l, k), dp, 8 * eps * (1 + std::abs(dp)));
        EXPECT_NEAR(b.dellm2(l, k), dm, 8 * eps * (1 + std::abs(dm)));
        if (rj == 0) {
          EXPECT_EQ(b.dellp2(l, k), 0.0);
          EXPECT_EQ(b.dellm2(l, k), 0.0);
        }
      }
    }
  }
}

TEST(Salph, WeightRatios) {
  Blockc b;
  make_fields(b, {});
  const double g1 = 1 + std::sqrt(6.0) / 3, g2 = 1 - std::sqrt(6.0) / 3;
  for (int l : values)
    for (int k = 1; k <= 3; ++k) {
      const int lp = flip(l, k);
      const bool same = std::abs(l) == std::abs(lp);
      const double expected = same ? 1.0 : (std::abs(l) == 1 ? g2 / g1 : g1 / g2);
      if (same) {
        EXPECT_EQ(b.dgaml(l, k), 1.0) << l << " " << k;
      } else {
        EXPECT_NEAR(b.dgaml(l, k), expected, 4 * eps * expected) << l << " " << k;
      }
    }
}

// ur_k diagonalises the single-flavour bond operator [[0,1],[1,0]], so the bond factor
// ur_k diag(xsigp2, xsigm2) urt_k is exp(a_J eta sigma_x) = cosh + sinh sigma_x.
TEST(Salph, BondRotationGivesTheBondExponential) {
  Blockc b;
  make_fields(b, {0.1, 1.0, 3.0, 2});
  EXPECT_EQ(b.ur_k(1, 1), cplx(0.7071067811865475, 0));
  EXPECT_EQ(b.ur_k(2, 1), cplx(0.7071067811865475, 0));
  EXPECT_EQ(b.ur_k(1, 2), cplx(0.7071067811865475, 0));
  EXPECT_EQ(b.ur_k(2, 2), cplx(-0.7071067811865475, 0));
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j) EXPECT_EQ(b.urt_k(i, j), std::conj(b.ur_k(j, i)));
  const double a_j = std::sqrt(3.0 * b.dtau / 8);
  for (int l : values) {
    const double d[2] = {b.xsigp2(l), b.xsigm2(l)};
    const double x = a_j * b.etal(l);
    const double want[2][2] = {{std::cosh(x), std::sinh(x)}, {std::sinh(x), std::cosh(x)}};
    for (int i = 1; i <= 2; ++i)
      for (int j = 1; j <= 2; ++j) {
        cplx f = 0;
        for (int m = 1; m <= 2; ++m) f += b.ur_k(i, m) * d[m - 1] * b.urt_k(m, j);
        EXPECT_NEAR(std::abs(f - want[i - 1][j - 1]), 0.0, 8 * eps * std::cosh(x)) << l;
      }
  }
}

// U(nt) of every slice: rhub1 at both ends, rhub2 at the centre (the measurement slice ltrot/2
// and the slice after it), linear ramps of ltrot_quench slices in between. The values are worked
// out by hand (and exact in binary).
TEST(Salph, HubbardRampOverEverySlice) {
  struct Case {
    int ltrot, quench;
    double rhub1, rhub2;
    std::vector<double> u;  // U(1), ..., U(ltrot)
  };
  const std::vector<Case> cases = {
      {8, 2, 2.0, 6.0, {2, 2, 4, 6, 6, 4, 2, 2}},
      {8, 3, 2.0, 8.0, {2, 4, 6, 8, 8, 6, 4, 2}},
      {9, 2, -1.0, 3.0, {-1, -1, 1, 3, 3, 1, -1, -1, -1}},  // odd ltrot: the longer tail at the end
  };
  for (const auto& c : cases) {
    Blockc b;
    b.beta = 1.0;
    b.ltrot = c.ltrot;
    b.ltrot_quench = c.quench;
    b.nwrap = 1;
    b.rhub1 = c.rhub1;
    b.rhub2 = c.rhub2;
    b.nlx = b.nly = 1;
    b.n_sun = 2;
    b.ne = 1;
    allocate_blockc(b);
    ASSERT_EQ(c.u.size(), std::size_t(c.ltrot));
    for (int nt = 1; nt <= c.ltrot; ++nt)
      EXPECT_EQ(hubbard_coupling(b, nt), c.u[std::size_t(nt - 1)])
          << "ltrot " << c.ltrot << " quench " << c.quench << " slice " << nt;
  }
}

// The sweeps call salph once per slice with only rhub changed: the tables must depend on the
// current couplings alone, bit for bit, and the U-independent tables must not move with rhub.
TEST(Salph, RepeatedCallsAreBitIdentical) {
  Blockc b;
  make_fields(b, {0.1, 3.0, 1.5, 2});
  const auto etal = b.etal, gaml = b.gaml, xsigp2 = b.xsigp2, xsigm2 = b.xsigm2;
  const auto dellp2 = b.dellp2, dellm2 = b.dellm2, dgaml = b.dgaml;
  const auto xsigma_u = b.xsigma_u;
  const auto delta_u = b.delta_u, deta_u = b.deta_u;
  const auto nflipl = b.nflipl;
  const auto ur_k = b.ur_k, urt_k = b.urt_k;
  b.rhub = -2.0;
  salph(b);
  EXPECT_NE(b.xsigma_u, xsigma_u);
  EXPECT_EQ(b.etal, etal);
  EXPECT_EQ(b.gaml, gaml);
  EXPECT_EQ(b.xsigp2, xsigp2);
  EXPECT_EQ(b.xsigm2, xsigm2);
  EXPECT_EQ(b.dellp2, dellp2);
  EXPECT_EQ(b.dellm2, dellm2);
  EXPECT_EQ(b.dgaml, dgaml);
  EXPECT_EQ(b.nflipl, nflipl);
  EXPECT_EQ(b.ur_k, ur_k);
  EXPECT_EQ(b.urt_k, urt_k);
  b.rhub = 3.0;
  salph(b);
  salph(b);
  EXPECT_EQ(b.xsigma_u, xsigma_u);
  EXPECT_EQ(b.delta_u, delta_u);
  EXPECT_EQ(b.deta_u, deta_u);
}
