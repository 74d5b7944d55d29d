// Time-displaced Green functions over the window tau0..tau0+ntdm, propagated slice by slice and
// re-stabilised every nwrap slices with the fresh equal-time Green function, and their estimators.
#include "measure/dyn.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/params.hpp"
#include "model/lattice.hpp"
#include "model/salph.hpp"
#include "propagation/blas.hpp"
#include "propagation/stabilize.hpp"

namespace pqmc {

namespace {

// C <- alpha A B + beta C on whole matrices.
void gemm(const CMat& A, const CMat& B, CMat& C, cplx alpha = 1.0, cplx beta = 0.0) {
  blas::gemm('N', 'N', C.rows(), C.cols(), A.cols(), alpha, A.data(), A.ld(), B.data(), B.ld(),
             beta, C.data(), C.ld());
}

// A <- B(nt) A for A with ndim rows: hopping, J families 1..nfam, Hubbard factor.
void slice_right(const Blockc& b, CMat& A, int nt, HopWork& hop) {
  mmthr(b, A, hop);
  for (int nf = 1; nf <= b.nfam; ++nf) {
    mmuur(b, A, nf, nt, KernelStep::bond_in);
    mmuur(b, A, nf, nt, KernelStep::bond_out);
  }
  mmuur(b, A, 1, nt, KernelStep::hubbard);
}

// A <- A B(nt)^-1 for A with ndim columns.
void slice_left_inv(const Blockc& b, CMat& A, int nt, HopWork& hop) {
  mmthlm1(b, A, hop);
  for (int nf = 1; nf <= b.nfam; ++nf) {
    mmuulm1(b, A, nf, nt, KernelStep::bond_in);
    mmuulm1(b, A, nf, nt, KernelStep::bond_out);
  }
  mmuulm1(b, A, 1, nt, KernelStep::hubbard);
}

// A(i) = C(i,i) + Gt(i,i), B(i) = C(i,i) - Gt(i,i) from g = G(i,i), with C(i,i) = 1 - g and
// Gt(i,i) = s_i s_i conj(g): the same operations (signed zeros included) as grupc and obser.
inline void diag_terms(const DynWork& w, int i, cplx g, CVec& A, CVec& B) {
  const cplx c = cplx(1.0, 0.0) - g, gt = (w.s(i) * w.s(i)) * std::conj(g);
  A(i) = c + gt;
  B(i) = c - gt;
}

// At = A^T (plain transpose) of an m x n block with leading dimension lda, in tiles that stay in
// cache on both sides.
void transpose_into(const cplx* A, int m, int n, int lda, CMat& At) {
  constexpr int tile = 32;
  cplx* at = At.data();
  const int ldt = At.ld();
  for (int j0 = 0; j0 < n; j0 += tile)
    for (int i0 = 0; i0 < m; i0 += tile) {
      const int j1 = std::min(n, j0 + tile), i1 = std::min(m, i0 + tile);
      for (int i = i0; i < i1; ++i)
        for (int j = j0; j < j1; ++j)
          at[j + static_cast<std::ptrdiff_t>(i) * ldt] =
              A[i + static_cast<std::ptrdiff_t>(j) * lda];
    }
}

// Equal-time diagonal at tau1 from the propagated factors: G(i,i) = 1 - sum_n T(i,n) L(n,i),
// with L transposed first so that both factors are read along columns.
void diag_at_tau1(const Blockc& b, DynWork& w) {
  const int ndim = b.ndim, ne = b.ne;
  transpose_into(w.L.data(), ne, ndim, w.L.ld(), w.LT);
  cplx* g = w.g.data();
  std::fill_n(g, ndim, cplx(0, 0));
  for (int n = 1; n <= ne; ++n) {
    const cplx* t = w.T.ptr(1, n);
    const cplx* l = w.LT.ptr(1, n);
    for (int i = 0; i < ndim; ++i) g[i] += t[i] * l[i];
  }
  for (int i = 1; i <= ndim; ++i) diag_terms(w, i, 1.0 - w.g(i), w.A1, w.B1);
}

// The four contributions of the pair (i, j) to the element (r, a, bb, t), from d = D(i, j),
// e = E(i, j) and the partners Dt = s_i s_j conj(E), Et = s_i s_j conj(D); per_cell divides by
// lq. The operations are those of the equal-time estimators with G -> D, C -> E.
template <class PerCell>
inline void add_pair(const DynWork& w, BlockObs& o, int i, int j, int r, int a, int bb, int t,
                     cplx d, cplx e, PerCell per_cell) {
  const double sij = w.s(i) * w.s(j);
  const cplx dt = sij * std::conj(e), et = sij * std::conj(d);
  const cplx ed = e * d, dtet = dt * et;
  o.den_tau(r, a, bb, t) += per_cell((1.0 - w.A1(i)) * (1.0 - w.A0(j)) + ed + dtet);
  o.spin_tau(r, a, bb, t) += per_cell(w.B1(i) * w.B0(j) + ed + dtet);
  o.spinpm_tau(r, a, bb, t) += per_cell(e * dt + d * et);
  o.green_tau(r, a, bb, t) += per_cell(d);
}

// tau = 0: all ordered pairs in the loop order of the equal-time estimators, each term divided
// by lq, so that the sample is theirs bit for bit.
void add_pairs_equal_time(const Blockc& b, BlockObs& o, const DynWork& w) {
  const double dlq = b.lq;
  auto per_cell = [dlq](cplx x) { return x / dlq; };
  for (int x1 = 1; x1 <= b.nlx; ++x1)
    for (int y1 = 1; y1 <= b.nly; ++y1)
      for (int a = 1; a <= b.norb; ++a) {
        const int i = b.invnlist(x1, y1, a, 1);
        for (int x2 = 1; x2 <= b.nlx; ++x2) {
          const int dx = npbcx(b, x1 - x2);
          for (int y2 = 1; y2 <= b.nly; ++y2) {
            const int r = b.invlist(dx, npbcy(b, y1 - y2));
            for (int bb = 1; bb <= b.norb; ++bb) {
              const int j = b.invnlist(x2, y2, bb, 1);
              add_pair(w, o, i, j, r, a, bb, 1, w.D(i, j), w.E(i, j), per_cell);
            }
          }
        }
      }
}

// tau > 0: the same pairs with the first site innermost, so that D and E are read along their
// columns, in real arithmetic: with s_i s_j = +-1 the partner terms are
//   Et Dt = conj(E D),  E Dt + D Et = s_i s_j (|E|^2 + |D|^2),
// so E D + Et Dt = 2 Re(E D). The order of summation, these identities and the factor 1/lq
// differ from the tau = 0 operations only in rounding.
void add_pairs(const Blockc& b, BlockObs& o, int t, const DynWork& w) {
  const double rlq = 1.0 / b.lq;
  for (int x2 = 1; x2 <= b.nlx; ++x2)
    for (int y2 = 1; y2 <= b.nly; ++y2)
      for (int bb = 1; bb <= b.norb; ++bb) {
        const int j = b.invnlist(x2, y2, bb, 1);
        const cplx* dcol = w.D.ptr(1, j);
        const cplx* ecol = w.E.ptr(1, j);
        const cplx h0 = 1.0 - w.A0(j), b0 = w.B0(j);
        const double sj = w.s(j);
        for (int x1 = 1; x1 <= b.nlx; ++x1) {
          const int dx = npbcx(b, x1 - x2);
          for (int y1 = 1; y1 <= b.nly; ++y1) {
            const int r = b.invlist(dx, npbcy(b, y1 - y2));
            for (int a = 1; a <= b.norb; ++a) {
              const int i = b.invnlist(x1, y1, a, 1);
              const double dr = dcol[i - 1].real(), di = dcol[i - 1].imag();
              const double er = ecol[i - 1].real(), ei = ecol[i - 1].imag();
              const double mix = 2.0 * (er * dr - ei * di);
              const double pm = w.s(i) * sj * (er * er + ei * ei + dr * dr + di * di);
              const double h1r = 1.0 - w.A1(i).real(), h1i = -w.A1(i).imag();
              const double b1r = w.B1(i).real(), b1i = w.B1(i).imag();
              cplx& den = o.den_tau(r, a, bb, t);
              cplx& spin = o.spin_tau(r, a, bb, t);
              den = cplx(den.real() + (h1r * h0.real() - h1i * h0.imag() + mix) * rlq,
                         den.imag() + (h1r * h0.imag() + h1i * h0.real()) * rlq);
              spin = cplx(spin.real() + (b1r * b0.real() - b1i * b0.imag() + mix) * rlq,
                          spin.imag() + (b1r * b0.imag() + b1i * b0.real()) * rlq);
              o.spinpm_tau(r, a, bb, t) += pm * rlq;
              o.green_tau(r, a, bb, t) += dcol[i - 1] * rlq;
            }
          }
        }
      }
}

// Boundary n nwrap inside the window: fresh equal-time G = 1 - R W Lf from the orthonormalised
// right state and the downward pass's left state; D <- G D and E^T <- E^T (1 - G). Returns the
// largest modulus of the correction of D, which vanishes in exact arithmetic.
double restabilise(const Blockc& b, const Array<cplx, 3>& UST, int n, DynWork& w) {
  const int ne = b.ne, ndim = b.ndim;
  transpose_into(UST.ptr(1, 1, n), ndim, ne, ndim, w.Lf);  // Lf(i, j) = UST(j, i, n)
  // T = B R W spans the right state's column space; its orthonormal basis is the new R.
  ortho(w.T, 0);
  std::swap(w.R, w.T);
  // LR = Lf R
  gemm(w.Lf, w.R, w.LR);
  // W = (Lf R)^-1
  inv_c1(w.LR, w.W, w.det);
  // X = Lf D
  gemm(w.Lf, w.D, w.X);
  // T = R W
  gemm(w.R, w.W, w.T);
  // Z = T X = (1 - G) D
  gemm(w.T, w.X, w.Z);
  double zmax = 0;
  cplx* d = w.D.data();
  const cplx* z = w.Z.data();
  for (std::size_t k = 0; k < w.D.size(); ++k) {
    const double nz = std::norm(z[k]);
    if (!(nz <= zmax)) zmax = nz;
    d[k] -= z[k];
  }
  // E^T (1 - G) = Q L R W Lf: Q <- Q (L R W), L <- Lf.
  // Y = L R
  gemm(w.L, w.R, w.Y);
  // Y2 = Y W
  gemm(w.Y, w.W, w.Y2);
  // Qn = Q Y2
  gemm(w.Q, w.Y2, w.Qn);
  std::swap(w.Q, w.Qn);
  std::swap(w.L, w.Lf);
  return std::sqrt(zmax);
}

}  // namespace

int dyn_tau0(int ltrot, int ntdm, int nwrap) { return tau_window_start(ltrot, ntdm, nwrap); }

void allocate_dyn(const Blockc& b, int ntdm, double (*coupling)(const Blockc&, int), DynWork& w) {
  const int ndim = b.ndim, ne = b.ne;
  w.ntdm = ntdm;
  w.tau0 = dyn_tau0(b.ltrot, ntdm, b.nwrap);
  w.rhub.resize(static_cast<std::size_t>(ntdm));
  for (int k = 0; k < ntdm; ++k) w.rhub[static_cast<std::size_t>(k)] = coupling(b, w.tau0 + 1 + k);
  for (CMat* m : {&w.D, &w.E, &w.Z}) *m = CMat(ndim, ndim);
  for (CMat* m : {&w.T, &w.R, &w.Q, &w.Qn, &w.LT}) *m = CMat(ndim, ne);
  for (CMat* m : {&w.L, &w.Lf, &w.X}) *m = CMat(ne, ndim);
  for (CMat* m : {&w.LR, &w.W, &w.Y, &w.Y2}) *m = CMat(ne, ne);
  w.s = Array<double, 1>(ndim);
  for (CVec* v : {&w.A0, &w.B0, &w.A1, &w.B1, &w.g}) *v = CVec(ndim);
  w.hop.buf.resize(static_cast<std::size_t>(ndim) * ndim);
}

void dyn(Blockc& b, BlockObs& o, const Array<cplx, 3>& UST, const CMat& UL_1, const CMat& UR_1,
         const CMat& ULRINV_1, DynWork& w, double& dyn_mean, double& dyn_max) {
  const int ndim = b.ndim, ntdm = w.ntdm, tau0 = w.tau0;
  if (w.D.rows() != ndim || w.T.cols() != b.ne || w.rhub.size() != static_cast<std::size_t>(ntdm))
    fail("dyn: work arrays not sized for this lattice and window (allocate_dyn)");
  if (!o.has_tau || o.green_tau.extent(3) < ntdm + 1)
    fail("dyn: time-displaced store holds fewer than ntdm + 1 = " + std::to_string(ntdm + 1) +
         " slices");
  if (tau0 + ntdm > b.ltrot || UST.extent(2) < (tau0 + ntdm) / b.nwrap)
    fail("dyn: window " + std::to_string(tau0) + ".." + std::to_string(tau0 + ntdm) +
         " does not fit the projection of " + std::to_string(b.ltrot) + " slices");

  for (int i = 1; i <= ndim; ++i) w.s(i) = b.nlist(i, 3) == 1 ? -1.0 : 1.0;

  // Boundary tau0 by calcgr's own routine, so that tau = 0 is the equal-time sample there:
  // T = UR_1 ULRINV_1, D = G(tau0) = 1 - T UL_1 and E = grupc; E^T = Q L from here on.
  green_parts(UL_1, UR_1, ULRINV_1, w.T, w.D, w.E);
  w.Q = w.T;
  w.L = UL_1;
  for (int i = 1; i <= ndim; ++i) {
    diag_terms(w, i, w.D(i, i), w.A0, w.B0);
    w.A1(i) = w.A0(i);
    w.B1(i) = w.B0(i);
  }
  add_pairs_equal_time(b, o, w);
  if (w.on_slice) w.on_slice(0, w.D, w.E);
  if (ntdm == 0) return;

  const double rhub_in = b.rhub;
  for (int tau = 1; tau <= ntdm; ++tau) {
    const int nt = tau0 + tau;
    b.rhub = w.rhub[static_cast<std::size_t>(tau - 1)];
    salph(b);
    slice_right(b, w.D, nt, w.hop);
    slice_right(b, w.T, nt, w.hop);
    slice_left_inv(b, w.L, nt, w.hop);
    if (nt % b.nwrap == 0) {
      const double fig = restabilise(b, UST, nt / b.nwrap, w);
      w.fig_sum += fig;
      ++w.fig_count;
      if (!(fig <= dyn_max)) dyn_max = fig;
    }
    // E = (Q L)^T = L^T Q^T
    blas::gemm('T', 'T', ndim, ndim, b.ne, 1.0, w.L.data(), w.L.ld(), w.Q.data(), w.Q.ld(), 0.0,
               w.E.data(), w.E.ld());
    diag_at_tau1(b, w);
    add_pairs(b, o, tau + 1, w);
    if (w.on_slice) w.on_slice(tau, w.D, w.E);
  }
  if (w.fig_count > 0) dyn_mean = w.fig_sum / static_cast<double>(w.fig_count);
  b.rhub = rhub_in;
  salph(b);
}

}  // namespace pqmc
