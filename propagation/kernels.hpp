// Time-slice propagation kernels: one slice's propagator, piece by piece, on a right state R
// (from the left) or a left state L (from the right). B(nt) = D_U F_3 F_2 F_1 exp(-dtau T).
#pragma once

#include <cstddef>
#include <vector>

#include "core/blockc.hpp"

namespace pqmc {

// Product buffer of the hopping kernels (A's size): sized on first use, then only reused, so the
// per-slice path never allocates. A product of A's size takes A's place by trading storage with
// it (A's data pointer changes across a hop; no copy back). The products use the real propagators urt_re, urtm1_re
// (dgemm, half the work of the complex product) whenever sthop has filled them;
// `complex_product` selects the complex product with urt_tot, urtm1_tot instead (the reference
// path).
// With hop = 1 the products are the series of the exponential in the sparse T, in place, tile by
// tile of `tiles` (three per thread, grown on first use); `buf` is then not used.
struct HopWork {
  std::vector<cplx> buf;
  std::vector<double> tiles;
  bool complex_product = false;
};

// The interaction pieces of a slice. A bond family's J factor F = V D(l) V^+ (bond by bond) is
// applied in two halves, bond_in then bond_out, in either direction of motion; between them A is
// in the family's rotated bond basis, where the J update works. Which side carries D(l) depends
// on the kernel (see kernels.cpp). Other values select nothing.
enum class KernelStep : int {
  bond_out = 1,  // second half of F: out of the rotated bond basis (only when rj > zero)
  bond_in = 2,   // first half of F: into the rotated bond basis (only when rj > zero)
  hubbard = 3,   // Hubbard factor D_U of slice nt (only when |rhub| > zero)
};

// Interaction pieces, A updated in place.
void mmuur(const Blockc& b, CMat& A, int nf, int nt, KernelStep step);    // R <- piece R
void mmuurm1(const Blockc& b, CMat& A, int nf, int nt, KernelStep step);  // R <- piece^-1 R
void mmuul(const Blockc& b, CMat& A, int nf, int nt, KernelStep step);    // L <- L piece
void mmuulm1(const Blockc& b, CMat& A, int nf, int nt, KernelStep step);  // L <- L piece^-1
// The same with the piece's fields given: `field` points to the lfam J fields of family nf
// (bonds in order) or to the ndim Hubbard fields, e.g. the values a slice had before an update.
void mmuur_fields(const Blockc& b, CMat& A, int nf, const int* field, KernelStep step);
void mmuurm1_fields(const Blockc& b, CMat& A, int nf, const int* field, KernelStep step);
void mmuul_fields(const Blockc& b, CMat& A, int nf, const int* field, KernelStep step);
void mmuulm1_fields(const Blockc& b, CMat& A, int nf, const int* field, KernelStep step);

// Threads of a kernel pass over a state of `elements` values: OpenMP's team (OMP_NUM_THREADS; one
// thread when it is not set), fewer on small states. The passes act on every column of R (row of
// L) alone, so any team gives the serial result bit for bit.
int kernel_team(std::size_t elements);

// Threads of gemm_shared for a product of `madds` complex multiply-adds: OpenMP's team, fewer
// on small products, one beside a BLAS with a pthread pool of its own (which then threads it).
int product_team(double madds);
// C <- alpha op(A) op(B) + beta C (blas::gemm's arguments) with the n columns of C shared
// among product_team's threads, each a one-thread BLAS call on its columns. For products whose
// m or k is too small for the BLAS's own threads to share well (few rows of a state times ULRINV,
// a low-rank update). Every entry of C has the sum of the unshared call, in the same order for
// the same BLAS kernel; no parallel region on one thread.
void gemm_shared(char ta, char tb, int m, int n, int k, cplx alpha, const cplx* a, int lda,
                 const cplx* b, int ldb, cplx beta, cplx* c, int ldc);

// Hopping pieces (the propagators: urt_tot = exp(-dtau T), urtm1_tot = exp(+dtau T)).
void mmthr(const Blockc& b, CMat& A, HopWork& w);    // A <- urt_tot A
void mmthrm1(const Blockc& b, CMat& A, HopWork& w);  // A <- urtm1_tot A
void mmthl(const Blockc& b, CMat& A, HopWork& w);    // A <- A urt_tot
void mmthlm1(const Blockc& b, CMat& A, HopWork& w);  // A <- A urtm1_tot

// Values per site of a tile of the series products on ndim sites (columns of a right state,
// rows of a left one); the work of a thread is three tiles.
int series_tile_rows(int ndim);

}  // namespace pqmc
