// Time-slice propagation kernels: Hubbard, J-bond and hopping factors applied in place to a right
// state R (rows = states) or a left state L (columns = states); the hopping products are real.
#include "propagation/kernels.hpp"

#include <omp.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/error.hpp"
#include "propagation/blas.hpp"

namespace pqmc {

namespace {

// OpenMP's own default team is one thread per core; without OMP_NUM_THREADS the kernels keep to
// one thread, as the BLAS does under scripts/env.sh, so that ranks per core stay the default.
// (Set once before main; omp_set_num_threads later, as in the tests, still takes effect.)
const bool serial_by_default = [] {
  if (!std::getenv("OMP_NUM_THREADS")) omp_set_num_threads(1);
  return true;
}();

// Below this many values per thread a team's start costs about what the share saves.
constexpr std::size_t min_share = 16384;
// A shared product's threads each take at least this many complex multiply-adds (about 30 us at
// one core's speed), and columns in multiples of product_grain.
constexpr double min_product_share = 1 << 18;
constexpr int product_grain = 8;

// f(lo, hi) on contiguous shares of [0, n), one per thread of a team of at most `team`, with
// every boundary but n a multiple of `grain`. Each share's values see the same operations in the
// same order as in the serial pass, so the result is the serial one bit for bit.
template <class F>
void on_shares(int n, int grain, int team, F&& f) {
  const int units = (n + grain - 1) / grain;
  team = std::min(team, units);
  if (team <= 1) {
    f(0, n);
    return;
  }
#pragma omp parallel num_threads(team)
  {
    const int nth = omp_get_num_threads(), t = omp_get_thread_num();
    const int per = units / nth, extra = units % nth;
    const int u0 = t * per + std::min(t, extra), u1 = u0 + per + (t < extra ? 1 : 0);
    const int lo = std::min(n, u0 * grain), hi = std::min(n, u1 * grain);
    if (lo < hi) f(lo, hi);
  }
}

// The kernels' passes over a state of `elements` values.
template <class F>
void for_shares(int n, int grain, std::size_t elements, F&& f) {
  on_shares(n, grain, kernel_team(elements), f);
}

// Complex products written out: the same arithmetic as std::complex for finite values, without
// the NaN recovery branch that keeps the compiler from vectorising the loops.
inline cplx mul(cplx a, cplx b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
inline cplx scale(cplx a, double s) { return {a.real() * s, a.imag() * s}; }

// One complex value as two doubles, and two complex values from two places as four: the
// arithmetic is element by element, so it is the same as on each value alone.
typedef double v2d __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));
// (Vectors are passed by reference: by value their ABI would depend on the instruction set.)
inline void load2(v4d& v, const cplx* p, const cplx* q) {
  v2d lo, hi;
  std::memcpy(&lo, reinterpret_cast<const double*>(p), sizeof lo);
  std::memcpy(&hi, reinterpret_cast<const double*>(q), sizeof hi);
  v = __builtin_shufflevector(lo, hi, 0, 1, 2, 3);
}
inline void store2(const v4d& v, cplx* p, cplx* q) {
  const v2d lo = __builtin_shufflevector(v, v, 0, 1), hi = __builtin_shufflevector(v, v, 2, 3);
  std::memcpy(reinterpret_cast<double*>(p), &lo, sizeof lo);
  std::memcpy(reinterpret_cast<double*>(q), &hi, sizeof hi);
}

// The map of one bond step on a pair of values (x, y), with real scale factors indexed by the
// bond's field value l = -2..2: x0 = s1(l) x, y0 = s2(l) y, then
// x <- t1(l) (m11 x0 + m12 y0) and y <- t2(l) (m21 x0 + m22 y0). Factors equal to 1 are exact, so
// every step of the table is one instance.
struct PairMap {
  cplx m11, m12, m21, m22;
  const double *s1, *s2, *t1, *t2;  // tables indexed by l (pointers to the entry of l = 0)
  bool real() const {
    return m11.imag() == 0 && m12.imag() == 0 && m21.imag() == 0 && m22.imag() == 0;
  }
};

// The coefficients of a PairMap for one field value, held in locals so that the compiler need
// not reload them after every store into the matrix.
struct PairCoef {
  cplx m11, m12, m21, m22;
  double s1, s2, t1, t2;
  PairCoef(const PairMap& m, int l)
      : m11(m.m11),
        m12(m.m12),
        m21(m.m21),
        m22(m.m22),
        s1(m.s1[l]),
        s2(m.s2[l]),
        t1(m.t1[l]),
        t2(m.t2[l]) {}
};

// One pair (x, y) with real coefficients: real and imaginary parts see the same real map, so the
// two components form one short vector (packed arithmetic, no shuffles).
inline void apply_pair_real(const PairCoef& m, cplx& x, cplx& y) {
  double* px = reinterpret_cast<double*>(&x);
  double* py = reinterpret_cast<double*>(&y);
  const double a = m.m11.real(), b = m.m12.real(), c = m.m21.real(), d = m.m22.real();
  double nx[2], ny[2];
  for (int k = 0; k < 2; ++k) {
    const double x0 = px[k] * m.s1, y0 = py[k] * m.s2;
    nx[k] = (a * x0 + b * y0) * m.t1;
    ny[k] = (c * x0 + d * y0) * m.t2;
  }
  for (int k = 0; k < 2; ++k) px[k] = nx[k], py[k] = ny[k];
}

inline void apply_pair_cplx(const PairCoef& m, cplx& x, cplx& y) {
  const cplx x0 = scale(x, m.s1), y0 = scale(y, m.s2);
  x = scale(mul(m.m11, x0) + mul(m.m12, y0), m.t1);
  y = scale(mul(m.m21, x0) + mul(m.m22, y0), m.t2);
}

// Row pair (I, J) of every bond of family nf on the nb columns of R from col on: each bond's
// indices and coefficients are loaded once for the group, and the nb pairs are independent, so
// their loads overlap. Every column sees its bonds in order, as one column at a time would.
// With real coefficients and `wide` (AVX2), two columns go together as one four-wide vector.
template <bool real_m, bool wide, int nb>
void bond_rows_group(cplx* col, std::ptrdiff_t ld, int nbonds, const int* site_i, const int* site_j,
                     const int* field, const PairCoef (&coef)[5]) {
  for (int n = 0; n < nbonds; ++n) {
    const PairCoef& c = coef[field[n] + 2];
    cplx* x = col + (site_i[n] - 1);
    cplx* y = col + (site_j[n] - 1);
    if constexpr (real_m && wide && nb % 2 == 0) {
      const double a = c.m11.real(), bb = c.m12.real(), cc = c.m21.real(), d = c.m22.real();
      const double s1 = c.s1, s2 = c.s2, t1 = c.t1, t2 = c.t2;
      for (int k = 0; k < nb; k += 2) {
        cplx *x1 = x + k * ld, *x2 = x1 + ld, *y1 = y + k * ld, *y2 = y1 + ld;
        v4d x0, y0;
        load2(x0, x1, x2);
        load2(y0, y1, y2);
        x0 = x0 * s1, y0 = y0 * s2;
        const v4d nx = (a * x0 + bb * y0) * t1, ny = (cc * x0 + d * y0) * t2;
        store2(nx, x1, x2);
        store2(ny, y1, y2);
      }
    } else {
      const PairCoef cl = c;
      for (int k = 0; k < nb; ++k) {
        if constexpr (real_m)
          apply_pair_real(cl, x[k * ld], y[k * ld]);
        else
          apply_pair_cplx(cl, x[k * ld], y[k * ld]);
      }
    }
  }
}

// A share of the columns of R starts at a multiple of this, so that its groups are the serial
// pass's groups.
constexpr int col_grain = 8;

// Row pair (I, J) of every bond of family nf, for the columns [j0, j1) of R (from 0; j0 a
// multiple of col_grain), in groups of columns.
template <bool real_m, bool wide>
void bond_rows(const Blockc& b, CMat& A, int nf, const int* field, const PairMap& m, int j0,
               int j1) {
  constexpr int nb = real_m ? 8 : 4;  // a group of columns stays in L1
  static_assert(col_grain % nb == 0);
  const int* site_i = b.l_bonds.ptr(1, 0);
  const int* site_j = b.l_bonds.ptr(1, nf);
  const int nbonds = b.lfam, ncol = j1;
  const std::ptrdiff_t ld = A.ld();
  const PairCoef coef[5] = {{m, -2}, {m, -1}, {m, 0}, {m, 1}, {m, 2}};
  int j = j0;
  for (; j + nb <= ncol; j += nb)
    bond_rows_group<real_m, wide, nb>(A.data() + j * ld, ld, nbonds, site_i, site_j, field, coef);
  for (; j < ncol; ++j)
    bond_rows_group<real_m, wide, 1>(A.data() + j * ld, ld, nbonds, site_i, site_j, field, coef);
}

// Column pair (I, J) of the bonds [n0, n1) (from 0) of family nf of L, for every row:
// x = L(r, I), y = L(r, J). Both columns are contiguous; with real coefficients they are swept
// as arrays of reals.
template <bool real_m>
void bond_cols(const Blockc& b, CMat& A, int nf, const int* field, const PairMap& m, int n0,
               int n1) {
  const int* site_i = b.l_bonds.ptr(1, 0);
  const int* site_j = b.l_bonds.ptr(1, nf);
  const int nrow = A.rows(), ld = A.ld();
  for (int n = n0; n < n1; ++n) {
    cplx* ci = A.data() + static_cast<std::ptrdiff_t>(site_i[n] - 1) * ld;
    cplx* cj = A.data() + static_cast<std::ptrdiff_t>(site_j[n] - 1) * ld;
    const PairCoef c(m, field[n]);
    if constexpr (real_m) {
      double* __restrict x = reinterpret_cast<double*>(ci);
      double* __restrict y = reinterpret_cast<double*>(cj);
      const double a = c.m11.real(), bb = c.m12.real(), cc = c.m21.real(), d = c.m22.real();
      const double s1 = c.s1, s2 = c.s2, t1 = c.t1, t2 = c.t2;
      for (int r = 0; r < 2 * nrow; ++r) {
        const double x0 = x[r] * s1, y0 = y[r] * s2;
        x[r] = (a * x0 + bb * y0) * t1;
        y[r] = (cc * x0 + d * y0) * t2;
      }
    } else {
      for (int r = 0; r < nrow; ++r) apply_pair_cplx(c, ci[r], cj[r]);
    }
  }
}

template <bool wide>
void rows_map(const Blockc& b, CMat& A, int nf, const int* field, const PairMap& m, int j0,
              int j1) {
  if (m.real())
    bond_rows<true, wide>(b, A, nf, field, m, j0, j1);
  else
    bond_rows<false, wide>(b, A, nf, field, m, j0, j1);
}
void cols_map(const Blockc& b, CMat& A, int nf, const int* field, const PairMap& m, int n0,
              int n1) {
  if (m.real())
    bond_cols<true>(b, A, nf, field, m, n0, n1);
  else
    bond_cols<false>(b, A, nf, field, m, n0, n1);
}

// Scale tables of the bond steps over l = -2..2: none, D(l) and D(l)^-1.
struct Scales {
  double one[5], p2[5], m2[5], ip2[5], im2[5];
  explicit Scales(const Blockc& b) {
    for (int l = -2; l <= 2; ++l) {
      one[l + 2] = 1.0;
      p2[l + 2] = b.xsigp2(l);
      m2[l + 2] = b.xsigm2(l);
      ip2[l + 2] = l == 0 ? 1.0 : 1.0 / b.xsigp2(l);
      im2[l + 2] = l == 0 ? 1.0 : 1.0 / b.xsigm2(l);
    }
  }
  const double* none() const { return one + 2; }
  const double* d1() const { return p2 + 2; }
  const double* d2() const { return m2 + 2; }
  const double* inv1() const { return ip2 + 2; }
  const double* inv2() const { return im2 + 2; }
};

bool hubbard_on(const Blockc& b) { return std::abs(b.rhub) > b.zero; }
bool j_on(const Blockc& b) { return b.rj > b.zero; }
bool bond_step(KernelStep s) { return s == KernelStep::bond_in || s == KernelStep::bond_out; }

// Factor of each Hubbard field value, or its inverse (index l + 2).
void hubbard_factors(const Blockc& b, bool inverse, cplx (&f)[5]) {
  for (int l = -2; l <= 2; ++l) {
    const cplx x = b.xsigma_u(l);
    f[l + 2] = inverse ? (l == 0 ? cplx(1, 0) : cplx(1, 0) / x) : x;
  }
}

// R <- D_U^{+1 or -1} R on the columns [j0, j1): row i times xsigma_u(nsigl_u(i, nt)) or its
// inverse. The factors of a block of rows are gathered once for all columns, so the column
// sweeps are plain products.
void hubbard_rows(const Blockc& b, CMat& A, const int* field, bool inverse, int j0, int j1) {
  cplx fac[5];
  hubbard_factors(b, inverse, fac);
  const cplx* xs = fac + 2;
  constexpr int nblk = 128;
  cplx f[nblk];
  const int nrow = A.rows();
  const std::ptrdiff_t ld = A.ld();
  for (int i0 = 0; i0 < nrow; i0 += nblk) {
    const int n = std::min(nblk, nrow - i0);
    for (int i = 0; i < n; ++i) f[i] = xs[field[i0 + i]];  // field[i] belongs to row i + 1
    for (int j = j0; j < j1; ++j) {
      cplx* col = A.data() + j * ld + i0;
      for (int i = 0; i < n; ++i) col[i] = mul(col[i], f[i]);
    }
  }
}

// L <- L D_U^{+1 or -1} on the columns [i0, i1): column i times xsigma_u(nsigl_u(i, nt)) or its
// inverse.
void hubbard_cols(const Blockc& b, CMat& A, const int* field, bool inverse, int i0, int i1) {
  cplx fac[5];
  hubbard_factors(b, inverse, fac);
  // field[i] belongs to column i + 1
  const int nrow = A.rows(), ld = A.ld();
  for (int i = i0; i < i1; ++i) {
    cplx* col = A.data() + static_cast<std::ptrdiff_t>(i) * ld;
    const cplx s = fac[field[i] + 2];
    for (int r = 0; r < nrow; ++r) col[r] = mul(col[r], s);
  }
}

// The interaction kernels are built twice: for the baseline x86-64 instruction set and, picked
// at run time when the processor has it, for AVX2. AVX2 comes without FMA, so both builds do the
// same IEEE multiplications and additions in the same order on every element and agree bit for
// bit; AVX2 only does four at a time.
#if defined(__x86_64__) && defined(__GNUC__)
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
template <auto F, class... Args>
[[gnu::target("avx2"), gnu::flatten]] void run_avx2(Args&&... args) {
  F(args...);
}
#endif

// F_base(args), or F_wide(args) built for AVX2 where the processor has it.
template <auto F_base, auto F_wide = F_base, class... Args>
void pick(Args&&... args) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (have_avx2()) return run_avx2<F_wide>(args...);
#endif
  F_base(args...);
}

// The steps on the whole state shared among the kernel threads; each thread runs the pass of the
// processor's instruction set on its share. On R the threads share the columns. On L they share
// the bonds: the bonds of a family pair every site once (lattice.cpp: the cells and their
// translates), so each bond's columns are its own and the order of the bonds does not matter;
// shares of rows instead would write the same cache lines from two threads at every bond.
void rows_step(const Blockc& b, CMat& A, int nf, const int* field, const PairMap& m) {
  for_shares(A.cols(), col_grain, A.size(), [&](int lo, int hi) {
    pick<rows_map<false>, rows_map<true>>(b, A, nf, field, m, lo, hi);
  });
}
void cols_step(const Blockc& b, CMat& A, int nf, const int* field, const PairMap& m) {
  for_shares(b.lfam, 1, A.size(),
             [&](int lo, int hi) { pick<cols_map>(b, A, nf, field, m, lo, hi); });
}
void hubbard_step_rows(const Blockc& b, CMat& A, const int* field, bool inverse) {
  for_shares(A.cols(), 1, A.size(),
             [&](int lo, int hi) { pick<hubbard_rows>(b, A, field, inverse, lo, hi); });
}
void hubbard_step_cols(const Blockc& b, CMat& A, const int* field, bool inverse) {
  for_shares(A.cols(), 1, A.size(),
             [&](int lo, int hi) { pick<hubbard_cols>(b, A, field, inverse, lo, hi); });
}

// A takes the product held in the buffer: the two trade storage when the buffer has A's size (no
// copy, and nothing is allocated: the buffer keeps A's old storage for the next product), else
// (a buffer sized for a larger matrix) the product is copied back.
void take_product(CMat& A, HopWork& w) {
  if (w.buf.size() == A.size())
    A.swap_storage(w.buf);
  else
    std::copy_n(w.buf.data(), A.size(), A.data());
}

// A (ndim x n) <- E A through the reusable product buffer.
void hop_left(const CMat& E, CMat& A, HopWork& w) {
  const std::size_t n = A.size();
  if (w.buf.size() < n) w.buf.resize(n);
  // buf <- E A
  blas::gemm('N', 'N', A.rows(), A.cols(), A.rows(), 1.0, E.data(), E.ld(), A.data(), A.ld(), 0.0,
             w.buf.data(), A.ld());
  take_product(A, w);
}

// A (n x ndim) <- A E through the reusable product buffer.
void hop_right(const CMat& E, CMat& A, HopWork& w) {
  const std::size_t n = A.size();
  if (w.buf.size() < n) w.buf.resize(n);
  // buf <- A E
  blas::gemm('N', 'N', A.rows(), A.cols(), A.cols(), 1.0, A.data(), A.ld(), E.data(), E.ld(), 0.0,
             w.buf.data(), A.ld());
  take_product(A, w);
}

// The parts of n complex values z: re[k] = Re z[k], im[k] = Im z[k]; and back, z[k] = re[k] +
// i im[k]. Copies, shared among the kernel threads.
void split_parts(const double* __restrict z, double* __restrict re, double* __restrict im,
                 std::ptrdiff_t n) {
  for_shares(static_cast<int>(n), 8, static_cast<std::size_t>(n), [&](int lo, int hi) {
    for (std::ptrdiff_t k = lo; k < hi; ++k) re[k] = z[2 * k], im[k] = z[2 * k + 1];
  });
}
void merge_parts(const double* __restrict re, const double* __restrict im, double* __restrict z,
                 std::ptrdiff_t n) {
  for_shares(static_cast<int>(n), 8, static_cast<std::size_t>(n), [&](int lo, int hi) {
    for (std::ptrdiff_t k = lo; k < hi; ++k) z[2 * k] = re[k], z[2 * k + 1] = im[k];
  });
}

// A (ndim x n) <- E A with E real, one real ndim x n product per part: Re A and Im A are split
// into the product buffer as P and Q; A's storage, free once copied, takes E P in its first half
// and E Q in its second; the two are merged into the buffer, which then takes A's place (as in
// take_product). (One product of width 2n would not do: the BLAS sums the columns at the edge of
// its tiles in another order, so the last bits would change.)
void hop_left_real(const DMat& E, CMat& A, HopWork& w) {
  const int nr = A.rows(), nc = A.cols();
  if (nr == 0 || nc == 0) return;
  if (w.buf.size() < A.size()) w.buf.resize(A.size());
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(nr) * nc;  // A.ld() == nr: n values in a row
  double* a = reinterpret_cast<double*>(A.data());
  double* P = reinterpret_cast<double*>(w.buf.data());
  double* Q = P + n;
  split_parts(a, P, Q, n);
  // A(first half) <- E P  (Re E A, a real ndim x n matrix)
  blas::dgemm('N', 'N', nr, nc, nr, 1.0, E.data(), E.ld(), P, nr, 0.0, a, nr);
  // A(second half) <- E Q  (Im E A)
  blas::dgemm('N', 'N', nr, nc, nr, 1.0, E.data(), E.ld(), Q, nr, 0.0, a + n, nr);
  merge_parts(a, a + n, P, n);
  take_product(A, w);
}

// A (n x ndim) <- A E with E real: the interleaved storage of A is already the real 2n x ndim
// matrix whose row 2m-1 is Re A(m, :) and row 2m is Im A(m, :), so one dgemm into the product
// buffer does the product.
void hop_right_real(const DMat& E, CMat& A, HopWork& w) {
  const int nr = A.rows(), nc = A.cols();
  if (nr == 0 || nc == 0) return;
  if (w.buf.size() < A.size()) w.buf.resize(A.size());
  double* a = reinterpret_cast<double*>(A.data());
  double* q = reinterpret_cast<double*>(w.buf.data());
  // buf <- [Re A; Im A interleaved] E
  blas::dgemm('N', 'N', 2 * nr, nc, nc, 1.0, a, 2 * A.ld(), E.data(), E.ld(), 0.0, q, 2 * A.ld());
  take_product(A, w);
}

// --- The series products (hop = 1) ---
// exp(s T) X as hop_steps steps of the series sum_k (s' T)^k X / k!, s' = s / hop_steps, each
// summed by Horner's rule, V <- X + (s' / k) T V for k = hop_terms .. 1, on tiles of h values
// per site: h columns of a right state (transposed into the tile) or h rows of a left state (in
// place). A term costs hop_deg multiply-adds per value where the dense product costs ndim, and
// T = T^T, so the left and the right products are the same sums over neighbours.

// The series on one tile, in place: site i's n2 doubles at x + i ldx; t1 and t2 hold the partial
// sums in turn (ld n2). The last term of a step writes over x: it reads site i's own value of x
// alone. Every value sees the same operations in the same order whatever the tile, so any tiling
// and any thread count give the same bits; without FMA, as the other kernels (pick).
template <int D>
void series_tile(const int* nb, const double* tv, int deg, int ndim, int terms, int steps,
                 double s, double* x, std::ptrdiff_t ldx, int n2, double* t1, double* t2) {
  const int dg = D > 0 ? D : deg;
  const double sq = s / steps;
  for (int q = 0; q < steps; ++q) {
    const double* src = x;
    std::ptrdiff_t lds = ldx;
    for (int k = terms; k >= 1; --k) {
      const double c = sq / k;
      // the sum of the last term goes over x, unless it is also the first (src would be x)
      const bool last = k == 1 && terms > 1;
      double* dst = last ? x : src == t1 ? t2 : t1;
      const std::ptrdiff_t ldd = last ? ldx : n2;
      for (int j = 0; j < ndim; ++j) {
        const int* nj = nb + static_cast<std::ptrdiff_t>(j) * dg;
        const double* vj = tv + static_cast<std::ptrdiff_t>(j) * dg;
        const double* xj = x + j * ldx;
        double* d = dst + j * ldd;
        if constexpr (D == 3) {
          const double* __restrict s0 = src + nj[0] * lds;
          const double* __restrict s1 = src + nj[1] * lds;
          const double* __restrict s2 = src + nj[2] * lds;
          const double c0 = c * vj[0], c1 = c * vj[1], c2 = c * vj[2];
          for (int r = 0; r < n2; ++r) d[r] = xj[r] + (c0 * s0[r] + c1 * s1[r] + c2 * s2[r]);
        } else {
          // the sum over neighbours value by value, in the order of the case above
          for (int r = 0; r < n2; ++r) {
            double acc = 0;
            for (int m = 0; m < dg; ++m) acc += (c * vj[m]) * src[nj[m] * lds + r];
            d[r] = xj[r] + acc;
          }
        }
      }
      src = dst;
      lds = ldd;
    }
    if (terms == 1) {  // one term: its sum is in t1
      for (int j = 0; j < ndim; ++j)
        std::copy_n(t1 + static_cast<std::ptrdiff_t>(j) * n2, n2, x + j * ldx);
    }
  }
}

void series_tile_of(const Blockc& b, double s, double* x, std::ptrdiff_t ldx, int n2, double* t1,
                    double* t2) {
  const int* nb = b.hop_nb.data();
  const double* tv = b.hop_t.data();
  if (b.hop_deg == 3)
    pick<series_tile<3>>(nb, tv, 3, b.ndim, b.hop_terms, b.hop_steps, s, x, ldx, n2, t1, t2);
  else
    pick<series_tile<0>>(nb, tv, b.hop_deg, b.ndim, b.hop_terms, b.hop_steps, s, x, ldx, n2, t1,
                         t2);
}

// The three work arrays of every thread of a team, for tiles of h values per site.
double* series_work(HopWork& w, int ndim, int h, int team) {
  const std::size_t need = 6 * static_cast<std::size_t>(ndim) * h * team;
  if (w.tiles.size() < need) w.tiles.resize(need);
  return w.tiles.data();
}

bool use_series(const Blockc& b, const HopWork& w) {
  if (b.hop != 1 || w.complex_product) return false;
  if (b.hop_steps == 0) fail("the series hopping product was asked for before its table was made");
  return true;
}

// f(first, m, tile, t1, t2) for the tiles of `count` values per site (columns of a right state,
// rows of a left one), m <= h of them from `first` on, shared among the kernel threads; each
// thread has three arrays of h values per site of its own.
template <class F>
void on_tiles(const Blockc& b, const CMat& A, int count, HopWork& w, F&& f) {
  const int h = series_tile_rows(b.ndim), tiles = (count + h - 1) / h;
  const int team = kernel_team(A.size());
  const std::ptrdiff_t per = 2 * static_cast<std::ptrdiff_t>(b.ndim) * h;
  double* work = series_work(w, b.ndim, h, team);
  on_shares(tiles, 1, team, [&](int lo, int hi) {
    double* tile = work + 3 * per * omp_get_thread_num();
    for (int t = lo; t < hi; ++t)
      f(t * h, std::min(h, count - t * h), tile, tile + per, tile + 2 * per);
  });
}

// A (ndim x n) <- exp(s T) A, tiles of columns transposed into the work.
void series_left(const Blockc& b, double s, CMat& A, HopWork& w) {
  const int nr = A.rows(), nc = A.cols();
  if (nr == 0 || nc == 0 || b.hop_terms == 0) return;
  assert(nr == b.ndim);
  const std::ptrdiff_t lda = 2 * A.ld();
  double* a = reinterpret_cast<double*>(A.data());
  on_tiles(b, A, nc, w, [&](int c0, int m, double* tile, double* t1, double* t2) {
    const int n2 = 2 * m;
    for (int c = 0; c < m; ++c) {  // tile(site i, value c) = A(i, c0 + c)
      const double* col = a + (c0 + c) * lda;
      for (int i = 0; i < nr; ++i) {
        tile[static_cast<std::ptrdiff_t>(i) * n2 + 2 * c] = col[2 * i];
        tile[static_cast<std::ptrdiff_t>(i) * n2 + 2 * c + 1] = col[2 * i + 1];
      }
    }
    series_tile_of(b, s, tile, n2, n2, t1, t2);
    for (int c = 0; c < m; ++c) {
      double* col = a + (c0 + c) * lda;
      for (int i = 0; i < nr; ++i) {
        col[2 * i] = tile[static_cast<std::ptrdiff_t>(i) * n2 + 2 * c];
        col[2 * i + 1] = tile[static_cast<std::ptrdiff_t>(i) * n2 + 2 * c + 1];
      }
    }
  });
}

// A (n x ndim) <- A exp(s T), tiles of rows in place.
void series_right(const Blockc& b, double s, CMat& A, HopWork& w) {
  const int nr = A.rows(), nc = A.cols();
  if (nr == 0 || nc == 0 || b.hop_terms == 0) return;
  assert(nc == b.ndim);
  const std::ptrdiff_t lda = 2 * A.ld();
  double* a = reinterpret_cast<double*>(A.data());
  on_tiles(b, A, nr, w, [&](int r0, int m, double*, double* t1, double* t2) {
    series_tile_of(b, s, a + 2 * r0, lda, 2 * m, t1, t2);
  });
}

// The real copy of a propagator is used when it exists (sthop fills it) and not overridden;
// the complex one must then have been kept (Blockc::complex_hop).
bool use_real(const DMat& E, const CMat& Ec, const HopWork& w) {
  if (!w.complex_product && E.rows() > 0) return true;
  if (Ec.rows() == 0)
    fail("the complex hopping product was asked for, but the complex propagators were not kept");
  return false;
}

}  // namespace

namespace {
// Threads for `amount` of work, each with at least `share` of it. A BLAS with a pthread pool of
// its own keeps its workers spinning after every call, on the cores these threads would use:
// measured at L = 24 on 3 cores, the kernels then took 20 times as long. Those runs stay serial;
// a BLAS on OpenMP shares one pool.
int team_for(double amount, double share) {
  if (omp_get_max_threads() == 1 || blas::own_pool_threads() > 1) return 1;
  const int most = static_cast<int>(std::max(1.0, amount / share));
  return std::min(omp_get_max_threads(), most);
}
}  // namespace

int kernel_team(std::size_t elements) {
  return team_for(static_cast<double>(elements), static_cast<double>(min_share));
}
int product_team(double madds) { return team_for(madds, min_product_share); }

void gemm_shared(char ta, char tb, int m, int n, int k, cplx alpha, const cplx* a, int lda,
                 const cplx* b, int ldb, cplx beta, cplx* c, int ldc) {
  const int team = product_team(static_cast<double>(m) * n * k);
  if (team <= 1) {
    blas::gemm(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    return;
  }
  // op(B)(:, lo:hi) is B(:, lo:hi) for 'N', B(lo:hi, :) otherwise; C(:, lo:hi) alone is written
  on_shares(n, product_grain, team, [&](int lo, int hi) {
    const cplx* bs = tb == 'N' ? b + static_cast<std::ptrdiff_t>(lo) * ldb : b + lo;
    blas::gemm(ta, tb, m, hi - lo, k, alpha, a, lda, bs, ldb, beta,
               c + static_cast<std::ptrdiff_t>(lo) * ldc, ldc);
  });
}

// The bond steps, with V = ur_k and V^+ = urt_k (R: rows (I, J); L: columns (I, J), where
// L_IJ M gives new column I = M11 col I + M21 col J and new column J = M12 col I + M22 col J).
// bond_in takes A into the rotated bond basis, bond_out back out of it.

void mmuur_fields(const Blockc& b, CMat& A, int nf, const int* field, KernelStep step) {
  if (step == KernelStep::hubbard) {
    if (hubbard_on(b)) hubbard_step_rows(b, A, field, false);
    return;
  }
  if (!bond_step(step) || !j_on(b)) return;
  const Scales sc(b);
  const CMat& V = b.ur_k;
  const CMat& W = b.urt_k;
  if (step == KernelStep::bond_in)  // R_IJ <- D(l) V^+ R_IJ
    rows_step(b, A, nf, field,
              {W(1, 1), W(1, 2), W(2, 1), W(2, 2), sc.none(), sc.none(), sc.d1(), sc.d2()});
  else  // R_IJ <- V R_IJ
    rows_step(b, A, nf, field,
              {V(1, 1), V(1, 2), V(2, 1), V(2, 2), sc.none(), sc.none(), sc.none(), sc.none()});
}

void mmuurm1_fields(const Blockc& b, CMat& A, int nf, const int* field, KernelStep step) {
  if (step == KernelStep::hubbard) {
    if (hubbard_on(b)) hubbard_step_rows(b, A, field, true);
    return;
  }
  if (!bond_step(step) || !j_on(b)) return;
  const Scales sc(b);
  const CMat& V = b.ur_k;
  const CMat& W = b.urt_k;
  if (step == KernelStep::bond_in)  // R_IJ <- V^+ R_IJ
    rows_step(b, A, nf, field,
              {W(1, 1), W(1, 2), W(2, 1), W(2, 2), sc.none(), sc.none(), sc.none(), sc.none()});
  else  // R_IJ <- V D(l)^-1 R_IJ
    rows_step(b, A, nf, field,
              {V(1, 1), V(1, 2), V(2, 1), V(2, 2), sc.inv1(), sc.inv2(), sc.none(), sc.none()});
}

void mmuul_fields(const Blockc& b, CMat& A, int nf, const int* field, KernelStep step) {
  if (step == KernelStep::hubbard) {
    if (hubbard_on(b)) hubbard_step_cols(b, A, field, false);
    return;
  }
  if (!bond_step(step) || !j_on(b)) return;
  const Scales sc(b);
  const CMat& V = b.ur_k;
  const CMat& W = b.urt_k;
  if (step == KernelStep::bond_in)  // L_IJ <- L_IJ V
    cols_step(b, A, nf, field,
              {V(1, 1), V(2, 1), V(1, 2), V(2, 2), sc.none(), sc.none(), sc.none(), sc.none()});
  else  // L_IJ <- L_IJ D(l) V^+
    cols_step(b, A, nf, field,
              {W(1, 1), W(2, 1), W(1, 2), W(2, 2), sc.d1(), sc.d2(), sc.none(), sc.none()});
}

void mmuulm1_fields(const Blockc& b, CMat& A, int nf, const int* field, KernelStep step) {
  if (step == KernelStep::hubbard) {
    if (hubbard_on(b)) hubbard_step_cols(b, A, field, true);
    return;
  }
  if (!bond_step(step) || !j_on(b)) return;
  const Scales sc(b);
  const CMat& V = b.ur_k;
  const CMat& W = b.urt_k;
  if (step == KernelStep::bond_in)  // L_IJ <- L_IJ V D(l)^-1
    cols_step(b, A, nf, field,
              {V(1, 1), V(2, 1), V(1, 2), V(2, 2), sc.none(), sc.none(), sc.inv1(), sc.inv2()});
  else  // L_IJ <- L_IJ V^+
    cols_step(b, A, nf, field,
              {W(1, 1), W(2, 1), W(1, 2), W(2, 2), sc.none(), sc.none(), sc.none(), sc.none()});
}

namespace {
// The fields of the piece on slice nt as the state holds them.
const int* slice_fields(const Blockc& b, int nf, int nt, KernelStep step) {
  return step == KernelStep::hubbard ? b.nsigl_u.ptr(1, nt) : b.nsigl_k.ptr(1, nf, nt);
}
}  // namespace

void mmuur(const Blockc& b, CMat& A, int nf, int nt, KernelStep step) {
  mmuur_fields(b, A, nf, slice_fields(b, nf, nt, step), step);
}
void mmuurm1(const Blockc& b, CMat& A, int nf, int nt, KernelStep step) {
  mmuurm1_fields(b, A, nf, slice_fields(b, nf, nt, step), step);
}
void mmuul(const Blockc& b, CMat& A, int nf, int nt, KernelStep step) {
  mmuul_fields(b, A, nf, slice_fields(b, nf, nt, step), step);
}
void mmuulm1(const Blockc& b, CMat& A, int nf, int nt, KernelStep step) {
  mmuulm1_fields(b, A, nf, slice_fields(b, nf, nt, step), step);
}

int series_tile_rows(int) {
  // Measured on one core (bench/, L = 12, 24 and 36, series path): 16 values per site beat 8 and
  // 32 at every size, also where the tile's arrays no longer fit the second-level cache (L = 36).
  return 16;
}

void mmthr(const Blockc& b, CMat& A, HopWork& w) {
  if (use_series(b, w))
    series_left(b, -b.dtau, A, w);
  else if (use_real(b.urt_re, b.urt_tot, w))
    hop_left_real(b.urt_re, A, w);
  else
    hop_left(b.urt_tot, A, w);
}
void mmthrm1(const Blockc& b, CMat& A, HopWork& w) {
  if (use_series(b, w))
    series_left(b, b.dtau, A, w);
  else if (use_real(b.urtm1_re, b.urtm1_tot, w))
    hop_left_real(b.urtm1_re, A, w);
  else
    hop_left(b.urtm1_tot, A, w);
}
void mmthl(const Blockc& b, CMat& A, HopWork& w) {
  if (use_series(b, w))
    series_right(b, -b.dtau, A, w);
  else if (use_real(b.urt_re, b.urt_tot, w))
    hop_right_real(b.urt_re, A, w);
  else
    hop_right(b.urt_tot, A, w);
}
void mmthlm1(const Blockc& b, CMat& A, HopWork& w) {
  if (use_series(b, w))
    series_right(b, b.dtau, A, w);
  else if (use_real(b.urtm1_re, b.urtm1_tot, w))
    hop_right_real(b.urtm1_re, A, w);
  else
    hop_right(b.urtm1_tot, A, w);
}

}  // namespace pqmc
