// Per-sample trace: differences of the bin accumulators around one sample, and the overlap of the
// orthonormalised projector states.
#include "measure/samples.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "core/error.hpp"
#include "measure/output.hpp"
#include "propagation/blas.hpp"
#include "propagation/mymats.hpp"

namespace pqmc {

namespace {

int lwork_of(cplx w) { return std::max(1, static_cast<int>(w.real())); }

// Re sum_r [X(r,1,1) - X(r,1,2) - X(r,2,1) + X(r,2,2)] e^{i Q.R(r)}, pair by pair as the files
// sum them (no phases: Q = 0).
double staggered_sum(const Array<cplx, 3>& X, const std::vector<cplx>* phase = nullptr) {
  double s = 0;
  for (int a = 1; a <= 2; ++a)
    for (int c = 1; c <= 2; ++c) {
      cplx t = 0;
      for (int r = 1; r <= X.extent(0); ++r)
        t += phase ? X(r, a, c) * (*phase)[static_cast<std::size_t>(r - 1)] : X(r, a, c);
      s += (a == c ? 1.0 : -1.0) * t.real();
    }
  return s;
}

void dimer_sums(const BlockObs& o, const std::vector<cplx>& phase, std::array<cplx, 9>& out) {
  for (int f = 1; f <= 3; ++f)
    for (int fp = 1; fp <= 3; ++fp) {
      cplx s = 0;
      for (std::size_t r = 0; r < phase.size(); ++r)
        s += o.bondcorr(static_cast<int>(r) + 1, f, fp) * phase[r];
      out[static_cast<std::size_t>(3 * (f - 1) + fp - 1)] = s;
    }
}

// Re v^+ (A - B) v, v the Kekule vector: the Hermitian part of the sample's matrix.
double kekule_value(const std::array<cplx, 9>& A, const std::array<cplx, 9>& B) {
  const auto v = kekule_vector();
  cplx s = 0;
  for (std::size_t f = 0; f < 3; ++f)
    for (std::size_t g = 0; g < 3; ++g) s += std::conj(v[f]) * (A[3 * f + g] - B[3 * f + g]) * v[g];
  return s.real();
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

  sample_phases(b, w);
}

void sample_phases(const Blockc& b, SampleWork& w) {
  // dq is the grid point (1, 1); K = (2/3) b1 + (1/3) b2 the point (2 nlx/3, nly/3), K + dq the
  // next one along both directions (wrapped onto the grid as the files list it).
  w.phase_dq = file_phases(b, 1.0 / b.nlx, 1.0 / b.nly);
  w.phase_k.clear();
  w.phase_kdq.clear();
  w.omega_k.clear();
  if (b.nlx % 3 == 0 && b.nly % 3 == 0) {
    const int ik = 2 * b.nlx / 3, jk = b.nly / 3;
    w.phase_k = file_phases(b, static_cast<double>(ik) / b.nlx, static_cast<double>(jk) / b.nly);
    w.phase_kdq = file_phases(b, static_cast<double>((ik + 1) % b.nlx) / b.nlx,
                              static_cast<double>((jk + 1) % b.nly) / b.nly);
    // R(r) = list(r,1) a1 + list(r,2) a2, so K.R = 2 pi (2 l1 + l2)/3.
    for (int r = 1; r <= b.lq; ++r) {
      const int c = (2 * b.list(r, 1) + b.list(r, 2)) % 3;
      w.omega_k.push_back(std::polar(1.0, 2.0 * std::numbers::pi * c / 3.0));
    }
  }
}

std::array<cplx, 3> kekule_vector() {
  const double s = 1.0 / std::sqrt(3.0);
  const cplx om = std::polar(1.0, 2.0 * std::numbers::pi / 3.0);
  return {cplx(s, 0), s * om * om, s * om};
}

SampleProbe sample_probe(const Blockc& /*b*/, const BlockObs& o, const SampleWork& w) {
  SampleProbe p;
  p.dbl = o.double_ocupy;
  p.ekin = o.ekin;
  p.ehub = o.ehub;
  p.eexch = o.eexch;
  p.afm = staggered_sum(o.spin);
  p.afm_dq = staggered_sum(o.spin, &w.phase_dq);
  p.sun = staggered_sum(o.sunspin);
  p.sun_dq = staggered_sum(o.sunspin, &w.phase_dq);
  if (!w.phase_k.empty()) {
    dimer_sums(o, w.phase_k, p.vbs);
    dimer_sums(o, w.phase_kdq, p.vbs_dq);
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
  double vbs = 0, vbs_dq = 0;
  cplx psi = 0;
  if (!w.phase_k.empty()) {
    vbs = kekule_value(after.vbs, before.vbs);
    vbs_dq = kekule_value(after.vbs_dq, before.vbs_dq);
    const cplx om = std::polar(1.0, 2.0 * std::numbers::pi / 3.0);
    for (int r = 1; r <= b.lq; ++r) {
      const cplx e = w.omega_k[static_cast<std::size_t>(r - 1)];
      psi += e * (o.kb(r, 1).real() + om * o.kb(r, 2).real() + om * om * o.kb(r, 3).real());
    }
    psi *= static_cast<double>(b.n_sun) / b.lq;
  }
  const double dlq = b.lq;
  const double rec[sample_fields] = {
      static_cast<double>(nt),
      after.dbl - before.dbl,
      (after.ekin - before.ekin) + (after.ehub - before.ehub) + (after.eexch - before.eexch),
      (after.afm - before.afm) / dlq,
      vbs,
      overlap_log_det(UL, UR, w),
      (after.afm_dq - before.afm_dq) / dlq,
      (after.sun - before.sun) / dlq,
      (after.sun_dq - before.sun_dq) / dlq,
      vbs_dq,
      psi.real(),
      psi.imag()};
  o.samples.insert(o.samples.end(), std::begin(rec), std::end(rec));
  if (o.weighted) {
    o.samples.push_back(o.f.real());
    o.samples.push_back(o.f.imag());
  }
}

}  // namespace pqmc
