// Per-sample trace: differences of the bin accumulators around one sample, and the overlap of the
// orthonormalised projector states.
#include "measure/samples.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/error.hpp"
#include "propagation/blas.hpp"
#include "propagation/mymats.hpp"

namespace pqmc {

namespace {

int lwork_of(cplx w) { return std::max(1, static_cast<int>(w.real())); }

// sum_r [spin(r,1,1) - spin(r,1,2) - spin(r,2,1) + spin(r,2,2)]
double staggered_sum(const BlockObs& o) {
  double s = 0;
  for (int r = 1; r <= o.spin.extent(0); ++r)
    s += (o.spin(r, 1, 1) - o.spin(r, 1, 2) - o.spin(r, 2, 1) + o.spin(r, 2, 2)).real();
  return s;
}

// Thin QR of A (m x n, m >= n) in place; A becomes Q.
void thin_q(CMat& A, SampleWork& w) {
  const int m = A.rows(), n = A.cols(), lda = A.ld();
  int info = 0, lwork = static_cast<int>(w.work.size());
  zgeqrf_(&m, &n, A.data(), &lda, w.tau.data(), w.work.data(), &lwork, &info);
  if (info != 0) fail_numeric("samples: zgeqrf failed (info = " + std::to_string(info) + ")");
  zungqr_(&m, &n, &n, A.data(), &lda, w.tau.data(), w.work.data(), &lwork, &info);
  if (info != 0) fail_numeric("samples: zungqr failed (info = " + std::to_string(info) + ")");
}

}  // namespace

void allocate_samples(const Blockc& b, SampleWork& w) {
  const int ndim = b.ndim, ne = b.ne;
  w.qr = CMat(ndim, ne);
  w.ql = CMat(ndim, ne);
  w.m = CMat(ne, ne);
  w.tau = CVec(std::max(1, ne));
  w.ipiv.assign(static_cast<std::size_t>(std::max(1, ne)), 0);
  // One workspace for both LAPACK calls, the larger of their queries.
  int info = 0, lwork = -1;
  const int lda = w.qr.ld();
  cplx q1(1, 0), q2(1, 0);
  if (ne > 0) {
    zgeqrf_(&ndim, &ne, w.qr.data(), &lda, w.tau.data(), &q1, &lwork, &info);
    zungqr_(&ndim, &ne, &ne, w.qr.data(), &lda, w.tau.data(), &q2, &lwork, &info);
  }
  w.work.assign(static_cast<std::size_t>(std::max(lwork_of(q1), lwork_of(q2))), cplx(0, 0));

  w.phase_k.clear();
  if (b.nlx % 3 == 0 && b.nly % 3 == 0) {
    // K = (2/3) b1 + (1/3) b2 and R(r) = list(r,1) a1 + list(r,2) a2, so K.R = 2 pi (2 l1 + l2)/3.
    const double kx = (2.0 * b.b1_p[0] + b.b2_p[0]) / 3.0, ky = (2.0 * b.b1_p[1] + b.b2_p[1]) / 3.0;
    for (int r = 1; r <= b.lq; ++r) {
      const double l1 = b.list(r, 1), l2 = b.list(r, 2);
      const double rx = l1 * b.a1_p[0] + l2 * b.a2_p[0], ry = l1 * b.a1_p[1] + l2 * b.a2_p[1];
      w.phase_k.push_back(std::polar(1.0, kx * rx + ky * ry));
    }
  }
}

SampleProbe sample_probe(const Blockc& /*b*/, const BlockObs& o, const SampleWork& w) {
  SampleProbe p;
  p.dbl = o.double_ocupy;
  p.ekin = o.ekin;
  p.ehub = o.ehub;
  p.eexch = o.eexch;
  p.afm = staggered_sum(o);
  if (!w.phase_k.empty())
    for (int f = 1; f <= 3; ++f)
      for (int fp = 1; fp <= 3; ++fp) {
        cplx s = 0;
        for (std::size_t r = 0; r < w.phase_k.size(); ++r)
          s += o.bondcorr(static_cast<int>(r) + 1, f, fp) * w.phase_k[r];
        p.vbs[static_cast<std::size_t>(3 * (f - 1) + fp - 1)] = s;
      }
  return p;
}

double overlap_log_det(const CMat& UL, const CMat& UR, SampleWork& w) {
  const int ndim = UR.rows(), ne = UR.cols();
  if (ne == 0) return 0.0;
  for (int j = 1; j <= ne; ++j)
    for (int i = 1; i <= ndim; ++i) {
      w.qr(i, j) = UR(i, j);
      w.ql(i, j) = std::conj(UL(j, i));
    }
  thin_q(w.qr, w);
  thin_q(w.ql, w);
  // M = Q_L^+ Q_R
  blas::gemm('C', 'N', ne, ne, ndim, 1.0, w.ql.data(), w.ql.ld(), w.qr.data(), w.qr.ld(), 0.0,
             w.m.data(), w.m.ld());
  int info = 0;
  const int lda = w.m.ld();
  zgetrf_(&ne, &ne, w.m.data(), &lda, w.ipiv.data(), &info);
  if (info < 0) fail_numeric("samples: illegal argument " + std::to_string(-info) + " to zgetrf");
  // log |det M| = sum log |U(i,i)|; an exactly singular M (info > 0) gives -inf.
  double s = 0;
  for (int i = 1; i <= ne; ++i) s += std::log(std::abs(w.m(i, i)));
  return s;
}

void trace_sample(const Blockc& b, BlockObs& o, const SampleProbe& before, const CMat& UL,
                  const CMat& UR, SampleWork& w, int nt) {
  const SampleProbe after = sample_probe(b, o, w);
  double vbs = 0;
  if (!w.phase_k.empty()) {
    // Hermitian part of the sample's 3 x 3 dimer structure factor at K, largest eigenvalue.
    CMat h(3, 3), u(3, 3);
    for (int f = 0; f < 3; ++f)
      for (int fp = 0; fp < 3; ++fp) {
        const auto k = static_cast<std::size_t>(3 * f + fp), kt = static_cast<std::size_t>(3 * fp + f);
        h(f + 1, fp + 1) = 0.5 * ((after.vbs[k] - before.vbs[k]) +
                                  std::conj(after.vbs[kt] - before.vbs[kt]));
      }
    DVec ev(3);
    diag_i(h, u, ev);
    vbs = ev(3);
  }
  const double rec[sample_fields] = {
      static_cast<double>(nt),
      after.dbl - before.dbl,
      (after.ekin - before.ekin) + (after.ehub - before.ehub) + (after.eexch - before.eexch),
      (after.afm - before.afm) / b.lq,
      vbs,
      overlap_log_det(UL, UR, w)};
  o.samples.insert(o.samples.end(), std::begin(rec), std::end(rec));
  if (o.weighted) {
    o.samples.push_back(o.f.real());
    o.samples.push_back(o.f.imag());
  }
}

}  // namespace pqmc
