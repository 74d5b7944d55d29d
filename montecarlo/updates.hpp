// Metropolis updates of the Hubbard-U fields of a slice and of the J fields of a bond family.
#pragma once

#include "core/blockc.hpp"

namespace pqmc {

// Scratch of the updates, held by the caller and reused, so that the per-site and per-bond
// loops never allocate. `reject_all` is a test hook: every proposal is rejected after its two
// draws, which holds the fields fixed without changing the random stream.
//
// Blocked (delayed) updates: the proposals of a call are taken in blocks of `block` sites or
// bonds. For a block with rows S of UR (one per site, two per bond) the products
// T = UR(S, :) ULRINV and g = T UL(:, S) are formed once with matrix-matrix products; each
// proposal's ratio then needs only its entries of g, which are kept current for the changes
// accepted earlier in the block by O(|S|^2) corrections. At the end of the block the accepted
// changes enter ULRINV as one rank-p Woodbury product, so ULRINV is the inverse of UL UR again
// after every block and on return. Proposals, draws and decisions are those of the one-at-a-time
// path (block = 1); only the rounding differs.
struct UpdateWork {
  CVec u, v, x, y, u2, x2, y2, c;
  bool reject_all = false;
  int block = 0;         // sites or bonds per block: 0 automatic (update_block), 1 one at a time
  void reserve(int ne);  // sizes the vectors for ne particles (no-op when already sized)

  // Block workspace for up to `rows` rows of UR (sized by reserve_block, then reused).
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

// Sites or bonds per block for ne particles when UpdateWork::block is 0 (1 below the size where
// blocking pays on one core); otherwise `block` itself.
int update_block(int ne, int block, bool bonds);

namespace detail {
// End of a block with na accepted rows (w.acc_row, w.acc_site, w.acc_fac over w.t and w.g0):
// ULRINV <- ULRINV - Y C^-1 X, with Y = ULRINV UL(:, sites), X = diag(fac) T(rows, :) and
// C = 1 + diag(fac) g0(rows, rows) (Woodbury for the na accepted rank-one changes of UL UR).
void flush_block(const CMat& UL, CMat& ULRINV, UpdateWork& w, int na);
}  // namespace detail

// One pass over the Hubbard fields of slice nt: proposal, ratio from ne-vectors, Metropolis
// test (two draws per site), Sherman-Morrison correction of ULRINV and rescaling of row i of UR
// on acceptance; obs(27) += accepted fraction, obs(28) += 1.
void upgradeu(Blockc& b, int nt, int& iseed, const CMat& UL, CMat& UR, CMat& ULRINV, UpdateWork& w);
// One pass over the J fields of family nf on slice nt, with UL and UR in the family's rotated
// bond basis: 2x2 determinant ratio, Woodbury correction of ULRINV, rescaling of the bond's two
// rows of UR; obs(29) += accepted fraction, obs(30) += 1.
void upgradej(Blockc& b, int nt, int nf, int& iseed, const CMat& UL, CMat& UR, CMat& ULRINV,
              UpdateWork& w);

}  // namespace pqmc
