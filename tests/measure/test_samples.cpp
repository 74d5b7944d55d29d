// Tests of the per-sample trace: each record against a fresh accumulator holding that sample
// alone, and the overlap of the orthonormalised states against closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "common/fixture.hpp"
#include "measure/block_obs.hpp"
#include "measure/obser.hpp"
#include "measure/obser_sun.hpp"
#include "measure/samples.hpp"
#include "propagation/mymats.hpp"

namespace pqmc {
namespace {

using testing::adjoint;
using testing::make_state;
using testing::matmul;
using testing::random_cmat;
using testing::TinyParams;

void set_green(Blockc& b, const CMat& G) {
  b.grup = G;
  for (int j = 1; j <= b.ndim; ++j)
    for (int i = 1; i <= b.ndim; ++i) b.grupc(i, j) = (i == j ? 1.0 : 0.0) - G(j, i);
}

// log |det A| from the LU record of inv_c1 (mantissa times a power of ten).
double log_abs_det(const CMat& A) {
  CMat inv(A.rows(), A.cols());
  DetRecord d;
  inv_c1(A, inv, d);
  return std::log(std::abs(d[0])) + d[1].real() * std::log(10.0);
}

// Largest eigenvalue of a Hermitian matrix by power iteration on H + s 1 (s makes it dominant).
double largest_by_power(const CMat& H) {
  const int n = H.rows();
  double s = 0;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) s += std::abs(H(i, j));
  CMat v(n, 1);
  for (int i = 1; i <= n; ++i) v(i, 1) = cplx(1.0 + 0.1 * i, 0.05 * i);
  double lambda = 0;
  for (int it = 0; it < 3000; ++it) {
    CMat w = matmul(H, v);
    double norm = 0;
    for (int i = 1; i <= n; ++i) {
      w(i, 1) += s * v(i, 1);
      norm += std::norm(w(i, 1));
    }
    norm = std::sqrt(norm);
    cplx rq = 0;
    for (int i = 1; i <= n; ++i) rq += std::conj(v(i, 1)) * w(i, 1);
    lambda = rq.real() - s;
    for (int i = 1; i <= n; ++i) v(i, 1) = w(i, 1) / norm;
  }
  return lambda;
}

// Three samples in a row on a 3 x 3 lattice (K on the grid) and a 2 x 2 one (K off it): every
// record equals the values of a fresh store that holds that sample alone, evaluated here from
// the definitions (staggered sum of the spin correlation, the 3 x 3 dimer matrix at K from
// cell coordinates, not the lattice tables).
TEST(SampleTrace, RecordsAreTheValuesOfEachSample) {
  for (int L : {3, 2}) {
    SCOPED_TRACE(::testing::Message() << "L = " << L);
    TinyParams tp;
    tp.nlx = tp.nly = L;
    Blockc b;
    make_state(b, tp);
    BlockObs o;
    allocate_obs(o, b.lq, b.norb, b.ltrot);
    init_obs(o);
    SampleWork w;
    allocate_samples(b, w);
    for (int s = 0; s < 3; ++s) {
      set_green(b, random_cmat(b.ndim, b.ndim, 30 + s));
      const CMat UR = random_cmat(b.ndim, b.ne, 40 + s), UL = random_cmat(b.ne, b.ndim, 50 + s);
      const SampleProbe before = sample_probe(b, o, w);
      obser(b, o);
      obser_sun(b, o, b.ltrot_me);
      trace_sample(b, o, before, UL, UR, w, 7 + s);

      BlockObs one;
      allocate_obs(one, b.lq, b.norb, b.ltrot);
      init_obs(one);
      obser(b, one);
      obser_sun(b, one, b.ltrot_me);
      ASSERT_EQ(o.samples.size(), std::size_t(sample_fields) * (s + 1));
      const double* rec = o.samples.data() + sample_fields * s;
      const double tol = 1e-13 * (s + 1);
      EXPECT_EQ(rec[s_nt], 7 + s);
      EXPECT_NEAR(rec[s_double], one.double_ocupy, tol);
      EXPECT_NEAR(rec[s_etot], one.ekin + one.ehub + one.eexch, tol * 10);
      double afm = 0;
      for (int r = 1; r <= b.lq; ++r)
        for (int a = 1; a <= 2; ++a)
          for (int c = 1; c <= 2; ++c) afm += (a == c ? 1.0 : -1.0) * one.spin(r, a, c).real();
      EXPECT_NEAR(rec[s_afm], afm / b.lq, tol);
      if (L % 3 == 0) {
        CMat F(3, 3), H(3, 3);
        for (int r = 1; r <= b.lq; ++r) {
          const int x = (r - 1) / b.nly + 1, y = (r - 1) % b.nly + 1;
          const cplx e = std::polar(1.0, 2 * std::numbers::pi * (2.0 * x + y) / 3.0);
          for (int f = 1; f <= 3; ++f)
            for (int fp = 1; fp <= 3; ++fp) F(f, fp) += one.bondcorr(r, f, fp) * e;
        }
        for (int f = 1; f <= 3; ++f)
          for (int fp = 1; fp <= 3; ++fp) H(f, fp) = 0.5 * (F(f, fp) + std::conj(F(fp, f)));
        EXPECT_NEAR(rec[s_vbs], largest_by_power(H), 1e-9 * (1 + std::abs(rec[s_vbs])));
        EXPECT_NE(rec[s_vbs], 0.0);
      } else {
        EXPECT_EQ(rec[s_vbs], 0.0);
      }
      // |det(Q_L^+ Q_R)|^2 = |det(UL UR)|^2 / (det(UL UL^+) det(UR^+ UR)).
      const double gram = log_abs_det(matmul(UL, UR)) - 0.5 * log_abs_det(matmul(UL, adjoint(UL))) -
                          0.5 * log_abs_det(matmul(adjoint(UR), UR));
      EXPECT_NEAR(rec[s_logdet], gram, 1e-11);
    }
  }
}

// Two subspaces whose principal angles are known: Q_R orthonormal, the left state spanned by
// Q_R with its first column turned by theta towards a direction orthogonal to all of Q_R, then
// mixed by an invertible ne x ne matrix. log|det| = log cos(theta), also close to a zero of the
// overlap, where det(UL UR) itself is tiny.
TEST(SampleTrace, OverlapOfOrthonormalisedStates) {
  const int ndim = 12, ne = 5;
  CMat A = random_cmat(ndim, ne + 1, 3);
  CMat Q(ndim, ne + 1), V;
  CVec D;
  udv_c(A, Q, D, V, 0);  // Q: ne + 1 orthonormal columns
  CMat QR(ndim, ne), X = random_cmat(ne, ne, 4);
  for (int j = 1; j <= ne; ++j)
    for (int i = 1; i <= ndim; ++i) QR(i, j) = Q(i, j);
  SampleWork w;
  w.qr = CMat(ndim, ne);
  w.ql = CMat(ndim, ne);
  w.m = CMat(ne, ne);
  w.tau = CVec(ne);
  w.ipiv.assign(ne, 0);
  w.work.assign(64 * ndim, cplx(0, 0));
  for (double theta : {0.0, 0.7, 1.5, std::numbers::pi / 2 - 1e-7}) {
    SCOPED_TRACE(::testing::Message() << "theta = " << theta);
    CMat left = QR;
    for (int i = 1; i <= ndim; ++i) left(i, 1) = std::cos(theta) * Q(i, 1) + std::sin(theta) * Q(i, ne + 1);
    const CMat UL = matmul(X, adjoint(left));       // rows span the left subspace
    const CMat UR = matmul(QR, random_cmat(ne, ne, 5));  // columns span Q_R
    const double expect = std::log(std::cos(theta));
    EXPECT_NEAR(overlap_log_det(UL, UR, w), expect, 1e-12 * (1 + std::abs(expect)) + 1e-8 * (theta > 1.5));
    EXPECT_LE(overlap_log_det(UL, UR, w), 1e-13);
  }
}

}  // namespace
}  // namespace pqmc
