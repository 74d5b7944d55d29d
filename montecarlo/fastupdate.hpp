// Fast updates of ULRINV = (UL UR)^-1 when proposals rescale rows of UR: the determinant ratio
// of a proposal, its change on acceptance, and the Woodbury product that ends a block.
#pragma once

#include <vector>

#include "core/array.hpp"

namespace pqmc {

// A 2 x 2 matrix [[a11, a12], [a21, a22]]: a bond proposal's A = 1 + X U on its two rows.
struct Mat2 {
  cplx a11, a12, a21, a22;
};

inline cplx det2(const Mat2& A) { return A.a11 * A.a22 - A.a12 * A.a21; }

// A^-1 diag(c1, c2) = [[A22 c1, -A12 c2], [-A21 c1, A11 c2]] / det for det = det2(A) != 0 (an
// accepted bond has det != 0, its weight |det|^N would vanish otherwise). The one explicit 2 x 2
// inverse of the bond updates: the rank-two correction when A22 = 0 (c = 1) and the correction
// of a block's g (c = E, F). A22 = 0 needs no care here, only in the pivoted form of
// FastUpdate::accept_bond.
inline Mat2 inverse2(const Mat2& A, cplx det, double c1 = 1.0, double c2 = 1.0) {
  const cplx di = cplx(1, 0) / det;
  return {A.a22 * c1 * di, -A.a12 * c2 * di, -A.a21 * c1 * di, A.a11 * c2 * di};
}

// Workspace of FastUpdate, held by the caller and reused: it only grows, so the per-site and
// per-bond loops never allocate and the Hubbard and J passes of a slice share it.
struct FastUpdateWork {
  // One at a time: ne-vectors of the proposal tried last.
  CVec u, v, x, y, u2, x2, y2, c;
  void reserve(int ne);  // sizes the vectors for ne particles (no-op when already sized)

  // Blocks of up to `rows` rows of UR (sized by reserve_block, then reused).
  CMat urs;    // rows x ne: the block's rows of UR (bonds: gathered pairs)
  CMat t;      // rows x ne: T = UR(S, :) ULRINV
  CMat uls;    // ne x rows: the block's columns of UL, then the accepted ones
  CMat g, g0;  // rows x rows: g = T UL(:, S), kept current; g0 its value at the block start
  CMat ya;     // ne x rows: ULRINV UL(:, accepted)
  CMat xa;     // rows x ne: factor times T(accepted, :), then C^-1 times that
  CMat ca;     // rows x rows: C = 1 + factor g0(accepted, accepted)
  std::vector<int> ipiv, acc_row, acc_site;  // pivots; accepted rows of the block and sites
  std::vector<cplx> acc_fac;                 // relative change of each accepted row
  std::vector<cplx> h;                       // 2 x rows: a bond's correction of g
  void reserve_block(int ne, int rows);
};

// Rows of UR rescaled by Metropolis proposals with ULRINV = (UL UR)^-1 kept current, in the
// manner of a determinant-manipulation class: try_site / try_bond return the one-flavour
// determinant ratio of a proposal and change nothing; accept_site / accept_bond apply the
// proposal tried last (its rows of UR rescaled, ULRINV or the block's g corrected); flush ends a
// block. A Hubbard proposal scales row i by 1 + delta (rank one), a bond proposal rows i1, i2 by
// 1 + E and 1 + F (rank two).
//
// One at a time (rows = 0): each accepted change enters ULRINV at once, by Sherman-Morrison for
// a site and a rank-two correction for a bond; begin_sites, begin_bonds and flush do nothing.
// Blocked (rows > 0, the largest block's rows of UR): for the rows S of a block, begin_* forms
// T = UR(S, :) ULRINV and g = T UL(:, S) by matrix products; a proposal's ratio needs only its
// entries of g, kept current for the block's accepted changes by O(|S|^2) corrections; flush
// applies those changes to ULRINV as one Woodbury product. Between begin_* and flush, ULRINV is
// that of the block start. Both ways make the same decisions from the same draws; only the
// rounding differs.
class FastUpdate {
 public:
  FastUpdate(const CMat& UL, CMat& UR, CMat& ULRINV, FastUpdateWork& w, int rows);

  // Hubbard: a block of the count sites first, first + 1, ..., tried in that order.
  void begin_sites(int first, int count);
  cplx try_site(int i, cplx delta);  // D = 1 + delta (1 - G(i,i))
  void accept_site();

  // Bonds: a block of count bonds with sites site1[q], site2[q], tried in that order. A bond's
  // sites are distinct from those of the other bonds (a family's bonds share no site).
  void begin_bonds(const int* site1, const int* site2, int count);
  cplx try_bond(int i1, int i2, double e, double f);  // det A, A = 1 + diag(E, F) g(pair, pair)
  void accept_bond();

  void flush();  // blocked: ULRINV <- ULRINV - Y C^-1 X for the block's accepted changes

 private:
  const CMat& UL_;
  CMat& UR_;
  CMat& ULRINV_;
  FastUpdateWork& w_;
  bool blocked_;
  int ne_;
  int first_ = 0;  // blocked sites: the block's first site
  int rows_ = 0;   // blocked: rows of UR in the current block
  int pos_ = 0;    // blocked: proposals tried in the current block
  int na_ = 0;     // blocked: accepted rows in the current block
  // the proposal tried last
  int i1_ = 0, i2_ = 0, p_ = 0;
  cplx delta_, d_;
  double e_ = 0, f_ = 0;
  Mat2 A_{};
  cplx det_;
};

}  // namespace pqmc
