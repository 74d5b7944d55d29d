// Time-slice propagation kernels: Hubbard, J-bond and hopping factors applied in place to a right
// state R (rows = states) or a left state L (columns = states); the hopping products are real.
#include "propagation/kernels.hpp"

#include <algorithm>
#include <cmath>

#include "propagation/blas.hpp"

namespace pqmc {

namespace {

// Row pair (I, J) of every bond of family nf, for every column of R. The column loop is outside
// so that each column (contiguous) is swept once while its pairs are rotated.
// f(x, y, l) overwrites the old pair values x = R(I, j), y = R(J, j) with the new ones.
template <class F>
void bond_rows(const Blockc& b, CMat& A, int nf, int nt, F f) {
  const int* site_i = b.l_bonds.ptr(1, 0);
  const int* site_j = b.l_bonds.ptr(1, nf);
  const int* field = b.nsigl_k.ptr(1, nf, nt);
  const int nbonds = b.lfam, ncol = A.cols(), ld = A.ld();
  for (int j = 0; j < ncol; ++j) {
    cplx* col = A.data() + static_cast<std::ptrdiff_t>(j) * ld;
    for (int n = 0; n < nbonds; ++n) f(col[site_i[n] - 1], col[site_j[n] - 1], field[n]);
  }
}

// Column pair (I, J) of every bond of family nf of L; f(x, y, l) as above for every row, with
// x = L(r, I), y = L(r, J). Both columns are contiguous.
template <class F>
void bond_cols(const Blockc& b, CMat& A, int nf, int nt, F f) {
  const int* site_i = b.l_bonds.ptr(1, 0);
  const int* site_j = b.l_bonds.ptr(1, nf);
  const int* field = b.nsigl_k.ptr(1, nf, nt);
  const int nbonds = b.lfam, nrow = A.rows(), ld = A.ld();
  for (int n = 0; n < nbonds; ++n) {
    cplx* ci = A.data() + static_cast<std::ptrdiff_t>(site_i[n] - 1) * ld;
    cplx* cj = A.data() + static_cast<std::ptrdiff_t>(site_j[n] - 1) * ld;
    const int l = field[n];
    for (int r = 0; r < nrow; ++r) f(ci[r], cj[r], l);
  }
}

struct Rot {  // elements of ur_k (V) and urt_k (V^+)
  cplx v11, v12, v21, v22, w11, w12, w21, w22;
  explicit Rot(const Blockc& b)
      : v11(b.ur_k(1, 1)),
        v12(b.ur_k(1, 2)),
        v21(b.ur_k(2, 1)),
        v22(b.ur_k(2, 2)),
        w11(b.urt_k(1, 1)),
        w12(b.urt_k(1, 2)),
        w21(b.urt_k(2, 1)),
        w22(b.urt_k(2, 2)) {}
};

bool hubbard_on(const Blockc& b) { return std::abs(b.rhub) > b.zero; }
bool j_on(const Blockc& b) { return b.rj > b.zero; }

// R <- D_U^{+1 or -1} R: row i times (or divided by) xsigma_u(nsigl_u(i, nt)).
template <bool inverse>
void hubbard_rows(const Blockc& b, CMat& A, int nt) {
  const cplx* xs = b.xsigma_u.ptr(0);
  const int* field = b.nsigl_u.ptr(1, nt);  // field[i] belongs to row i + 1
  const int nrow = A.rows(), ncol = A.cols(), ld = A.ld();
  for (int j = 0; j < ncol; ++j) {
    cplx* col = A.data() + static_cast<std::ptrdiff_t>(j) * ld;
    for (int i = 0; i < nrow; ++i) {
      if constexpr (inverse)
        col[i] /= xs[field[i]];
      else
        col[i] *= xs[field[i]];
    }
  }
}

// L <- L D_U^{+1 or -1}: column i times (or divided by) xsigma_u(nsigl_u(i, nt)).
template <bool inverse>
void hubbard_cols(const Blockc& b, CMat& A, int nt) {
  const cplx* xs = b.xsigma_u.ptr(0);
  const int* field = b.nsigl_u.ptr(1, nt);  // field[i] belongs to column i + 1
  const int nrow = A.rows(), ncol = A.cols(), ld = A.ld();
  for (int i = 0; i < ncol; ++i) {
    cplx* col = A.data() + static_cast<std::ptrdiff_t>(i) * ld;
    const cplx s = xs[field[i]];
    for (int r = 0; r < nrow; ++r) {
      if constexpr (inverse)
        col[r] /= s;
      else
        col[r] *= s;
    }
  }
}

// A (ndim x n) <- E A through the reusable product buffer.
void hop_left(const CMat& E, CMat& A, HopWork& w) {
  const std::size_t n = A.size();
  if (w.buf.size() < n) w.buf.resize(n);
  // buf <- E A
  blas::gemm('N', 'N', A.rows(), A.cols(), A.rows(), 1.0, E.data(), E.ld(), A.data(), A.ld(), 0.0,
             w.buf.data(), A.ld());
  std::copy_n(w.buf.data(), n, A.data());
}

// A (n x ndim) <- A E through the reusable product buffer.
void hop_right(const CMat& E, CMat& A, HopWork& w) {
  const std::size_t n = A.size();
  if (w.buf.size() < n) w.buf.resize(n);
  // buf <- A E
  blas::gemm('N', 'N', A.rows(), A.cols(), A.cols(), 1.0, A.data(), A.ld(), E.data(), E.ld(), 0.0,
             w.buf.data(), A.ld());
  std::copy_n(w.buf.data(), n, A.data());
}

// A (ndim x n) <- E A with E real: the real and imaginary parts of A are split into the planar
// ndim x 2n matrix P = [Re A, Im A] (rbuf), multiplied by one dgemm into Q (the storage of buf)
// and interleaved back.
void hop_left_real(const DMat& E, CMat& A, HopWork& w) {
  const int nr = A.rows(), nc = A.cols();
  if (nr == 0 || nc == 0) return;
  if (w.rbuf.size() < 2 * A.size()) w.rbuf.resize(2 * A.size());
  if (w.buf.size() < A.size()) w.buf.resize(A.size());
  double* P = w.rbuf.data();
  double* Q = reinterpret_cast<double*>(w.buf.data());
  for (int j = 0; j < nc; ++j) {
    const cplx* a = A.data() + static_cast<std::ptrdiff_t>(j) * A.ld();
    double* re = P + static_cast<std::ptrdiff_t>(j) * nr;
    double* im = P + static_cast<std::ptrdiff_t>(nc + j) * nr;
    for (int i = 0; i < nr; ++i) {
      re[i] = a[i].real();
      im[i] = a[i].imag();
    }
  }
  // Q <- E P  (Re and Im of E A)
  blas::dgemm('N', 'N', nr, 2 * nc, nr, 1.0, E.data(), E.ld(), P, nr, 0.0, Q, nr);
  for (int j = 0; j < nc; ++j) {
    cplx* a = A.data() + static_cast<std::ptrdiff_t>(j) * A.ld();
    const double* re = Q + static_cast<std::ptrdiff_t>(j) * nr;
    const double* im = Q + static_cast<std::ptrdiff_t>(nc + j) * nr;
    for (int i = 0; i < nr; ++i) a[i] = cplx(re[i], im[i]);
  }
}

// A (n x ndim) <- A E with E real: the interleaved storage of A is already the real 2n x ndim
// matrix whose row 2m-1 is Re A(m, :) and row 2m is Im A(m, :), so one dgemm does the product.
void hop_right_real(const DMat& E, CMat& A, HopWork& w) {
  const int nr = A.rows(), nc = A.cols();
  if (nr == 0 || nc == 0) return;
  const std::size_t n = A.size() * 2;
  if (w.rbuf.size() < n) w.rbuf.resize(n);
  double* a = reinterpret_cast<double*>(A.data());
  // rbuf <- [Re A; Im A interleaved] E
  blas::dgemm('N', 'N', 2 * nr, nc, nc, 1.0, a, 2 * A.ld(), E.data(), E.ld(), 0.0, w.rbuf.data(),
              2 * A.ld());
  std::copy_n(w.rbuf.data(), n, a);
}

// The real copy of a propagator is used when it exists (sthop fills it) and not overridden.
bool use_real(const DMat& E, const CMat& Ec, const HopWork& w) {
  return !w.complex_product && E.rows() == Ec.rows() && E.cols() == Ec.cols() && E.rows() > 0;
}

}  // namespace

void mmuur(const Blockc& b, CMat& A, int nf, int nt, int step) {
  if (step == 3) {
    if (hubbard_on(b)) hubbard_rows<false>(b, A, nt);
    return;
  }
  if ((step != 1 && step != 2) || !j_on(b)) return;
  const Rot u(b);
  if (step == 2) {
    // R_IJ <- D(l) V^+ R_IJ
    const double* p2 = b.xsigp2.ptr(0);
    const double* m2 = b.xsigm2.ptr(0);
    bond_rows(b, A, nf, nt, [&](cplx& x, cplx& y, int l) {
      const cplx x0 = x, y0 = y;
      x = (u.w11 * x0 + u.w12 * y0) * p2[l];
      y = (u.w21 * x0 + u.w22 * y0) * m2[l];
    });
  } else {
    // R_IJ <- V R_IJ
    bond_rows(b, A, nf, nt, [&](cplx& x, cplx& y, int) {
      const cplx x0 = x, y0 = y;
      x = u.v11 * x0 + u.v12 * y0;
      y = u.v21 * x0 + u.v22 * y0;
    });
  }
}

void mmuurm1(const Blockc& b, CMat& A, int nf, int nt, int step) {
  if (step == 3) {
    if (hubbard_on(b)) hubbard_rows<true>(b, A, nt);
    return;
  }
  if ((step != 1 && step != 2) || !j_on(b)) return;
  const Rot u(b);
  if (step == 2) {
    // R_IJ <- V^+ R_IJ
    bond_rows(b, A, nf, nt, [&](cplx& x, cplx& y, int) {
      const cplx x0 = x, y0 = y;
      x = u.w11 * x0 + u.w12 * y0;
      y = u.w21 * x0 + u.w22 * y0;
    });
  } else {
    // R_IJ <- V D(l)^-1 R_IJ
    const double* p2 = b.xsigp2.ptr(0);
    const double* m2 = b.xsigm2.ptr(0);
    bond_rows(b, A, nf, nt, [&](cplx& x, cplx& y, int l) {
      const cplx x0 = x * (1.0 / p2[l]), y0 = y * (1.0 / m2[l]);
      x = u.v11 * x0 + u.v12 * y0;
      y = u.v21 * x0 + u.v22 * y0;
    });
  }
}

void mmuul(const Blockc& b, CMat& A, int nf, int nt, int step) {
  if (step == 3) {
    if (hubbard_on(b)) hubbard_cols<false>(b, A, nt);
    return;
  }
  if ((step != 1 && step != 2) || !j_on(b)) return;
  const Rot u(b);
  if (step == 2) {
    // L_IJ <- L_IJ V
    bond_cols(b, A, nf, nt, [&](cplx& x, cplx& y, int) {
      const cplx x0 = x, y0 = y;
      x = u.v11 * x0 + u.v21 * y0;
      y = u.v12 * x0 + u.v22 * y0;
    });
  } else {
    // L_IJ <- L_IJ D(l) V^+
    const double* p2 = b.xsigp2.ptr(0);
    const double* m2 = b.xsigm2.ptr(0);
    bond_cols(b, A, nf, nt, [&](cplx& x, cplx& y, int l) {
      const cplx x0 = x * p2[l], y0 = y * m2[l];
      x = u.w11 * x0 + u.w21 * y0;
      y = u.w12 * x0 + u.w22 * y0;
    });
  }
}

void mmuulm1(const Blockc& b, CMat& A, int nf, int nt, int step) {
  if (step == 3) {
    if (hubbard_on(b)) hubbard_cols<true>(b, A, nt);
    return;
  }
  if ((step != 1 && step != 2) || !j_on(b)) return;
  const Rot u(b);
  if (step == 2) {
    // L_IJ <- L_IJ V D(l)^-1
    const double* p2 = b.xsigp2.ptr(0);
    const double* m2 = b.xsigm2.ptr(0);
    bond_cols(b, A, nf, nt, [&](cplx& x, cplx& y, int l) {
      const cplx x0 = x, y0 = y;
      x = (u.v11 * x0 + u.v21 * y0) * (1.0 / p2[l]);
      y = (u.v12 * x0 + u.v22 * y0) * (1.0 / m2[l]);
    });
  } else {
    // L_IJ <- L_IJ V^+
    bond_cols(b, A, nf, nt, [&](cplx& x, cplx& y, int) {
      const cplx x0 = x, y0 = y;
      x = u.w11 * x0 + u.w21 * y0;
      y = u.w12 * x0 + u.w22 * y0;
    });
  }
}

void mmthr(const Blockc& b, CMat& A, HopWork& w) {
  if (use_real(b.urt_re, b.urt_tot, w))
    hop_left_real(b.urt_re, A, w);
  else
    hop_left(b.urt_tot, A, w);
}
void mmthrm1(const Blockc& b, CMat& A, HopWork& w) {
  if (use_real(b.urtm1_re, b.urtm1_tot, w))
    hop_left_real(b.urtm1_re, A, w);
  else
    hop_left(b.urtm1_tot, A, w);
}
void mmthl(const Blockc& b, CMat& A, HopWork& w) {
  if (use_real(b.urt_re, b.urt_tot, w))
    hop_right_real(b.urt_re, A, w);
  else
    hop_right(b.urt_tot, A, w);
}
void mmthlm1(const Blockc& b, CMat& A, HopWork& w) {
  if (use_real(b.urtm1_re, b.urtm1_tot, w))
    hop_right_real(b.urtm1_re, A, w);
  else
    hop_right(b.urtm1_tot, A, w);
}

}  // namespace pqmc
