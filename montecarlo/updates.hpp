// Metropolis updates of the Hubbard-U fields of a slice and of the J fields of a bond family.
#pragma once

#include <vector>

#include "driver/blockc.hpp"

namespace pqmc {

// Scratch of the updates, held by the caller and reused, so that the per-site and per-bond
// loops never allocate. `reject_all` is a test hook: every proposal is rejected after its two
// draws, which holds the fields fixed without changing the random stream.
struct UpdateWork {
  CVec u, v, x, y, u2, x2, y2, c;  // vectors of the one-at-a-time updates
  bool reject_all = false;
  int block = 0;         // sites or bonds per block: 0 automatic (update_block), 1 one at a time
  void reserve(int ne);  // sizes the vectors for ne particles (no-op when already sized)

  // Block workspace of the folded updates for up to `rows` rows of R (sized by reserve_block,
  // then reused).
  CMat rs;     // rows x ne: the block's rows of R (bonds: gathered pairs)
  CMat ls;     // ne x rows: the block's columns of L (bonds: gathered pairs)
  CMat g, g0;  // rows x rows: g = R(S, :) L(:, S), kept current; g0 its value at the block start
  CMat xa;     // rows x ne: F R(accepted, :), then C^-1 times that
  CMat ca;     // rows x rows: C = 1 + F g0(accepted, accepted), then its LU factors
  CMat la;     // ne x rows: L(:, accepted)
  std::vector<cplx> wide;  // rows x ndim or ndim x rows: the flush's product with the long side
  std::vector<int> ipiv, acc_row, acc_site;  // pivots; accepted rows of the block and their sites
  std::vector<cplx> acc_fac;                 // relative change f of each accepted row
  std::vector<cplx> h;                       // 2 x rows: a bond's correction of g
  void reserve_block(int ne, int ndim, int rows);
};

// Sites or bonds per block for ne particles when UpdateWork::block is 0; otherwise `block`.
int update_block(int ne, int block, bool bonds);
// Whether the passes take the folded, blocked updates (block 0: from ne; 1: never).
bool folded_updates(int ne, int block);

// The folded forms of the projector pair. The fast passes keep the inverse overlap only inside
// one of its products with a state: the upward pass holds UR and W = ULRINV UL (ne x ndim), the
// downward pass V = UR ULRINV (ndim x ne) and UL. In both, with (R, L) = (UR, W) or (V, UL),
//   g(x, y) = R(x, :) L(:, y) = [UR (UL UR)^-1 UL](x, y) = delta_xy - G(x, y),
// which is all a ratio needs, and an accepted change UR(A, :) <- (1 + F) UR(A, :) of the rows A
// (F diagonal) is, with C = 1 + F g(A, A) (Woodbury),
//   left  (W): W <- W - W(:, A) C^-1 F UR(A, :) W,  then UR(A, :) <- (1 + F) UR(A, :);
//   right (V): V <- (1 + F) [V - V UL(:, A) C^-1 F V(A, :)].
// The kernels act on W as on UL and on V as on UR (both leave UL UR unchanged), so the folded
// matrix follows the state through a slice at no cost beyond the state's own.
enum class Fold { left, right };

namespace detail {
// End of a block with na accepted rows (w.acc_row, w.acc_site, w.acc_fac over w.g0): the
// Woodbury correction of the folded matrix above, and the rescaling of the accepted rows.
void flush_block(Fold fold, CMat& R, CMat& L, UpdateWork& w, int na);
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

// The same passes on the folded pair (R, L), in blocks of update_block sites or bonds: the same
// proposals, draws and decisions as upgradeu and upgradej, the same statistics; the ratios of a
// block come from one matrix-matrix product and its accepted changes enter the folded matrix as
// one rank-k product. UR (left fold) gets the same rows, bit for bit.
void upgradeu_fold(Blockc& b, int nt, int& iseed, Fold fold, CMat& R, CMat& L, UpdateWork& w);
void upgradej_fold(Blockc& b, int nt, int nf, int& iseed, Fold fold, CMat& R, CMat& L,
                   UpdateWork& w);

}  // namespace pqmc
