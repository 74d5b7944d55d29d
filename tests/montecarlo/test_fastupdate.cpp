// The fast updates on their own: the 2 x 2 inverse against extended-precision Cramer, and
// try / accept / flush against determinants and inverses of UL UR computed from scratch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/fixture.hpp"
#include "montecarlo/fastupdate.hpp"
#include "propagation/mymats.hpp"

using namespace pqmc;
using namespace pqmc::testing;

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

using lcplx = std::complex<long double>;

double mod(const Mat2& A) {
  return std::max({std::abs(A.a11), std::abs(A.a12), std::abs(A.a21), std::abs(A.a22)});
}

}  // namespace

// A^-1 diag(c1, c2) for a general matrix, with bond scales, with A22 = 0 (where the pivoted
// correction cannot be used), with A11 = A22 = 0 and nearly singular (rows parallel to 1e-9):
// against Cramer's rule in long double, to the condition of A, and A Q = diag(c1, c2).
TEST(Inverse2, InvertsTheBondMatrixTimesItsScales) {
  struct Case {
    const char* name;
    Mat2 A;
    double c1, c2;
  };
  const Mat2 generic{{1.2, -0.3}, {0.4, 0.7}, {-0.9, 0.2}, {0.5, 1.1}};
  const cplx z(0.7, -0.4);
  const Case cases[] = {
      {"generic", generic, 1.0, 1.0},
      {"generic, scales E, F", generic, -0.37, 2.5},
      {"A22 = 0", {{0.8, 0.1}, {0.6, -0.2}, {-1.3, 0.4}, {0, 0}}, 1.0, 1.0},
      {"A22 = 0, scales", {{0.8, 0.1}, {0.6, -0.2}, {-1.3, 0.4}, {0, 0}}, 0.3, -1.7},
      {"A11 = A22 = 0", {{0, 0}, {2.0, 0.5}, {0, -0.5}, {0, 0}}, 1.0, 1.0},
      {"nearly singular", {z, 2.0 * z, cplx(0.5, 0.25), cplx(1.0, 0.5) * (1.0 + 1e-9)}, 1.0, 1.0},
      {"nearly singular, scales",
       {z, 2.0 * z, cplx(0.5, 0.25), cplx(1.0, 0.5) * (1.0 + 1e-9)},
       0.6,
       -0.8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mat2& A = c.A;
    const Mat2 Q = inverse2(A, det2(A), c.c1, c.c2);

    const lcplx a11(A.a11), a12(A.a12), a21(A.a21), a22(A.a22);
    const lcplx det = a11 * a22 - a12 * a21;
    const lcplx ref[4] = {a22 * (long double)c.c1 / det, -a12 * (long double)c.c2 / det,
                          -a21 * (long double)c.c1 / det, a11 * (long double)c.c2 / det};
    const cplx got[4] = {Q.a11, Q.a12, Q.a21, Q.a22};
    double qmax = 0;
    for (const lcplx& r : ref) qmax = std::max(qmax, static_cast<double>(std::abs(r)));
    // cond = |A| |A^-1| up to a factor of 2: the scale of the rounding of det by cancellation
    const double cond = mod(A) * qmax / std::max(std::abs(c.c1), std::abs(c.c2));
    for (int k = 0; k < 4; ++k) {
      const double err = static_cast<double>(std::abs(lcplx(got[k]) - ref[k]));
      EXPECT_LE(err, 16 * eps * cond * qmax) << "entry " << k;
    }

    // A Q = diag(c1, c2), to the rounding of Q relative to its size
    const cplx r11 = A.a11 * Q.a11 + A.a12 * Q.a21, r12 = A.a11 * Q.a12 + A.a12 * Q.a22;
    const cplx r21 = A.a21 * Q.a11 + A.a22 * Q.a21, r22 = A.a21 * Q.a12 + A.a22 * Q.a22;
    const double tol = 16 * eps * cond * std::max(std::abs(c.c1), std::abs(c.c2));
    EXPECT_LE(std::abs(r11 - c.c1), tol);
    EXPECT_LE(std::abs(r12), tol);
    EXPECT_LE(std::abs(r21), tol);
    EXPECT_LE(std::abs(r22 - c.c2), tol);
  }
}

namespace {

// det(UL UR) as mantissa m and decimal exponent e, and (UL UR)^-1.
struct Fresh {
  cplx m;
  double e;
  CMat inv;
};
Fresh fresh(const CMat& UL, const CMat& UR) {
  Fresh f{};
  DetRecord det{};
  inv_c1(matmul(UL, UR), f.inv, det);
  f.m = det[0];
  f.e = det[1].real();
  return f;
}
cplx ratio(const Fresh& num, const Fresh& den) {
  return num.m / den.m * std::pow(10.0, num.e - den.e);
}

// Max-abs condition estimate of UL UR.
double condition(const CMat& UL, const CMat& UR) {
  const CMat M = matmul(UL, UR);
  return max_abs(M) * max_abs(fresh(UL, UR).inv) * M.rows();
}

struct State {
  CMat UL, UR, ULRINV;
  FastUpdateWork w;
  State(int ne, int ndim, unsigned seed)
      : UL(random_cmat(ne, ndim, seed)),
        UR(random_cmat(ndim, ne, seed + 1)),
        ULRINV(fresh(UL, UR).inv) {}
};

// Every third proposal is rejected (not accepted after its try), the others accepted.
bool accepted(int n) { return n % 3 != 1; }

struct ModeCase {
  const char* name;
  int ne, ndim;
  int block;  // sites or bonds per block; 1: one at a time
};
const ModeCase kModes[] = {
    {"one at a time, 5 x 12", 5, 12, 1},
    {"blocks of 5 (a shorter last block), 5 x 12", 5, 12, 5},
    {"blocks of 4, 7 x 16", 7, 16, 4},
    {"one block for the whole call, 3 x 10", 3, 10, 64},
};

}  // namespace

// A pass of site proposals: each try gives det(UL UR') / det(UL UR) for UR' = UR with row i
// scaled by 1 + delta and leaves UR and ULRINV untouched; an accept rescales the row; after
// each flush (every accept when one at a time) ULRINV is the inverse of UL UR, and inside a
// block it stays that of the block start.
TEST(FastUpdate, SitesFollowFreshDeterminantsAndInverses) {
  for (const ModeCase& c : kModes) {
    SCOPED_TRACE(c.name);
    State s(c.ne, c.ndim, 400u + static_cast<unsigned>(c.ndim));
    const bool blocked = c.block > 1;
    FastUpdate fu(s.UL, s.UR, s.ULRINV, s.w, blocked ? c.block : 0);
    double cond = condition(s.UL, s.UR);  // the worst seen so far: the scale of the rounding
    const int per = blocked ? c.block : 1;
    int n = 0;
    for (int first = 1; first <= c.ndim; first += per) {
      const int k = std::min(per, c.ndim - first + 1);
      fu.begin_sites(first, k);
      const CMat block_inv = s.ULRINV;
      for (int i = first; i < first + k; ++i, ++n) {
        SCOPED_TRACE("site " + std::to_string(i));
        const cplx delta = std::polar(0.2 + 0.1 * (i % 4), 0.9 * i);  // |1 + delta| >= 1/2
        CMat trial = s.UR;
        for (int m = 1; m <= c.ne; ++m) trial(i, m) *= 1.0 + delta;
        const cplx ref = ratio(fresh(s.UL, trial), fresh(s.UL, s.UR));

        const CMat ur = s.UR, inv = s.ULRINV;
        const cplx d = fu.try_site(i, delta);
        EXPECT_LE(std::abs(d - ref), 64 * eps * cond * std::max(1.0, std::abs(ref)));
        EXPECT_TRUE(s.UR == ur);
        EXPECT_TRUE(s.ULRINV == inv);
        if (!accepted(n)) continue;

        fu.accept_site();
        cond = std::max(cond, condition(s.UL, s.UR));
        EXPECT_LE(max_abs_diff(s.UR, trial), 8 * eps * max_abs(trial));
        if (blocked) {
          EXPECT_TRUE(s.ULRINV == block_inv);
        } else {
          const CMat f = fresh(s.UL, s.UR).inv;
          EXPECT_LE(max_abs_diff(s.ULRINV, f), 256 * eps * cond * max_abs(f));
        }
      }
      fu.flush();
      const CMat f = fresh(s.UL, s.UR).inv;
      EXPECT_LE(max_abs_diff(s.ULRINV, f), 256 * eps * cond * max_abs(f));
    }
  }
}

// The same for bond proposals, rows i1, i2 scaled by 1 + E and 1 + F: the bonds (q, q + ndim/2)
// share no site, as in a family.
TEST(FastUpdate, BondsFollowFreshDeterminantsAndInverses) {
  for (const ModeCase& c : kModes) {
    SCOPED_TRACE(c.name);
    State s(c.ne, c.ndim, 500u + static_cast<unsigned>(c.ndim));
    const int nb = c.ndim / 2;
    std::vector<int> site1, site2;
    for (int q = 1; q <= nb; ++q) site1.push_back(q), site2.push_back(q + nb);
    const int kb = c.block;
    const bool blocked = c.block > 1;
    FastUpdate fu(s.UL, s.UR, s.ULRINV, s.w, blocked ? 2 * kb : 0);
    double cond = condition(s.UL, s.UR);  // the worst seen so far: the scale of the rounding
    const int per = blocked ? kb : 1;
    int n = 0;
    for (int b0 = 0; b0 < nb; b0 += per) {
      const int k = std::min(per, nb - b0);
      fu.begin_bonds(site1.data() + b0, site2.data() + b0, k);
      const CMat block_inv = s.ULRINV;
      for (int q = b0; q < b0 + k; ++q, ++n) {
        SCOPED_TRACE("bond " + std::to_string(q));
        const int i1 = site1[q], i2 = site2[q];
        const double e = 0.6 - 0.25 * (q % 3), f = -0.45 + 0.3 * (q % 2);
        CMat trial = s.UR;
        for (int m = 1; m <= c.ne; ++m) trial(i1, m) *= 1.0 + e, trial(i2, m) *= 1.0 + f;
        const cplx ref = ratio(fresh(s.UL, trial), fresh(s.UL, s.UR));

        const CMat ur = s.UR, inv = s.ULRINV;
        const cplx det = fu.try_bond(i1, i2, e, f);
        EXPECT_LE(std::abs(det - ref), 64 * eps * cond * std::max(1.0, std::abs(ref)));
        EXPECT_TRUE(s.UR == ur);
        EXPECT_TRUE(s.ULRINV == inv);
        if (!accepted(n)) continue;

        fu.accept_bond();
        cond = std::max(cond, condition(s.UL, s.UR));
        EXPECT_LE(max_abs_diff(s.UR, trial), 8 * eps * max_abs(trial));
        if (blocked) {
          EXPECT_TRUE(s.ULRINV == block_inv);
        } else {
          const CMat fi = fresh(s.UL, s.UR).inv;
          EXPECT_LE(max_abs_diff(s.ULRINV, fi), 256 * eps * cond * max_abs(fi));
        }
      }
      fu.flush();
      const CMat fi = fresh(s.UL, s.UR).inv;
      EXPECT_LE(max_abs_diff(s.ULRINV, fi), 256 * eps * cond * max_abs(fi));
    }
  }
}
