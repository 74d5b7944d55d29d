// Bin averages over the ranks and the result files of the equal-time and time-displaced stages.
#include "measure/output.hpp"

#include <fcntl.h>
#include <mpi.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <vector>

#include "core/error.hpp"
#include "core/world.hpp"
#include "core/durable.hpp"
#include "measure/samples.hpp"

namespace pqmc {

namespace {

// x[0..n) <- (sum over ranks of x) / P on every rank: the sum lands on rank 0, the cleared work
// buffer leaves zeros on the other ranks.
void rank_mean(cplx* x, int n, std::vector<cplx>& work, int nranks) {
  work.assign(static_cast<std::size_t>(n), cplx(0, 0));
  MPI_Reduce(x, work.data(), n, MPI_C_DOUBLE_COMPLEX, MPI_SUM, 0, MPI_COMM_WORLD);
  const double p = nranks;
  for (int k = 0; k < n; ++k) x[k] = work[static_cast<std::size_t>(k)] / p;
}

void rank_mean(double& x, int nranks) {
  double work = 0;
  MPI_Reduce(&x, &work, 1, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);
  x = work / static_cast<double>(nranks);
}

void scale(cplx* x, std::size_t n, double f) {
  for (std::size_t k = 0; k < n; ++k) x[k] *= f;
}

// Appends the finished text of one writer call to a result file in one open-write-close; the
// messages name the system error, as the other disk messages do.
void append(const std::string& name, const std::string& text) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    fail("cannot open result file " + name + " for appending (" + std::strerror(errno) + ")");
  const char* p = text.data();
  std::size_t left = text.size();
  int err = 0;
  while (left > 0 && err == 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) p += n, left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) fail("error while writing result file " + name + " (" + std::strerror(err) + ")");
  stop_point(name.c_str());
}

// Stops the run before a bin's first file is written when a value bound for it is not finite:
// no NaN or infinity reaches a result file, and the files keep the bins completed before (a bin
// whose equal-time files were written is cut back at the next start). nbc = 0: bin not known.
void require_finite(const cplx* x, std::size_t n, const char* what, int nbc) {
  for (std::size_t k = 0; k < n; ++k)
    if (!std::isfinite(x[k].real()) || !std::isfinite(x[k].imag()))
      fail(std::string("numerical failure: the ") + what +
           (nbc > 0 ? " of bin " + std::to_string(nbc) : std::string(" of this bin")) +
           " hold a value that is not finite (" + fmt_cplx(x[k]) + "); nothing of this bin is " +
           "written and the run stops. Lower nwrap or dtau.");
}
void require_finite(double x, const char* what, int nbc) {
  const cplx z(x, 0);
  require_finite(&z, 1, what, nbc);
}

// Positions R(r) = list(r,1) a1_p + list(r,2) a2_p of the displacement indices.
struct Positions {
  std::vector<double> x, y;
  explicit Positions(const Blockc& b) : x(static_cast<std::size_t>(b.lq)), y(x.size()) {
    for (int r = 1; r <= b.lq; ++r) {
      const double l1 = b.list(r, 1), l2 = b.list(r, 2);
      x[static_cast<std::size_t>(r - 1)] = l1 * b.a1_p[0] + l2 * b.a2_p[0];
      y[static_cast<std::size_t>(r - 1)] = l1 * b.a1_p[1] + l2 * b.a2_p[1];
    }
  }
};

// e^{i Q.R}: the phase is formed in double, its cosine and sine in single precision.
inline cplx phase_factor(double qx, double qy, double rx, double ry) {
  const float ph = static_cast<float>(qx * rx + qy * ry);
  return cplx(static_cast<double>(std::cos(ph)), static_cast<double>(std::sin(ph)));
}

// Q = fx b1_p + fy b2_p.
inline void momentum(const Blockc& b, double fx, double fy, double& qx, double& qy) {
  qx = fx * b.b1_p[0] + fy * b.b2_p[0];
  qy = fx * b.b1_p[1] + fy * b.b2_p[1];
}

// Grid point k: ((list(k,1) - 1)/nlx, (list(k,2) - 1)/nly) in units of b1_p, b2_p.
inline void grid_momentum(const Blockc& b, int k, double& qx, double& qy) {
  momentum(b, static_cast<double>(b.list(k, 1) - 1) / b.nlx,
           static_cast<double>(b.list(k, 2) - 1) / b.nly, qx, qy);
}

// Sum over r of x[r-1] e^{i Q.R(r)} for one contiguous column X(., a, b).
cplx phase_sum(const Positions& R, const cplx* x, int lq, double qx, double qy) {
  cplx sum(0, 0);
  for (int r = 0; r < lq; ++r) {
    const auto k = static_cast<std::size_t>(r);
    sum += x[k] * phase_factor(qx, qy, R.x[k], R.y[k]);
  }
  return sum;
}

std::string record(double u, double v) { return fmt_real(u) + " " + fmt_real(v) + "\n"; }
std::string record(cplx z) { return fmt_cplx(z) + "\n"; }

// Per grid momentum the record "kx ky", then (1/lq) sum_r X(r, a, c) e^{i K.R(r)} for the pairs
// a = 1..na (outer), c = 1..nc.
std::string grid_blocks(const Blockc& b, const Array<cplx, 3>& X, int na, int nc) {
  const Positions R(b);
  const double dlq = b.lq;
  std::string text;
  for (int k = 1; k <= b.lq; ++k) {
    double qx, qy;
    grid_momentum(b, k, qx, qy);
    text += record(qx, qy);
    for (int a = 1; a <= na; ++a)
      for (int c = 1; c <= nc; ++c) text += record(phase_sum(R, X.ptr(1, a, c), b.lq, qx, qy) / dlq);
  }
  return text;
}

// The momentum-grid blocks of slices t = 1..nslice of X, one after the other: per grid point k
// the momentum record, then S(k, a, b) = (1/lq) sum_r X(r, a, b, t) e^{i K(k).R(r)} for a outer,
// b inner. The phase factors are formed once and shared by all slices and orbital pairs.
std::string tau_blocks(const Blockc& b, const Array<cplx, 4>& X, int nslice) {
  const Positions R(b);
  const int norb = b.norb, lq = b.lq;
  const double dlq = lq;
  std::vector<double> qx(static_cast<std::size_t>(lq)), qy(qx.size());
  std::vector<cplx> e(static_cast<std::size_t>(lq) * lq);  // e[(k-1) lq + r-1]
  for (int k = 1; k <= lq; ++k) {
    const auto kk = static_cast<std::size_t>(k - 1);
    grid_momentum(b, k, qx[kk], qy[kk]);
    for (int r = 1; r <= lq; ++r) {
      const auto rr = static_cast<std::size_t>(r - 1);
      e[kk * static_cast<std::size_t>(lq) + rr] = phase_factor(qx[kk], qy[kk], R.x[rr], R.y[rr]);
    }
  }
  std::vector<cplx> S(static_cast<std::size_t>(norb * norb));
  std::string text;
  for (int t = 1; t <= nslice; ++t)
    for (int k = 1; k <= lq; ++k) {
      const auto kk = static_cast<std::size_t>(k - 1);
      S.assign(S.size(), cplx(0, 0));
      for (int r = 1; r <= lq; ++r) {
        const cplx f = e[kk * static_cast<std::size_t>(lq) + static_cast<std::size_t>(r - 1)];
        for (int a = 1; a <= norb; ++a)
          for (int c = 1; c <= norb; ++c)
            S[static_cast<std::size_t>((a - 1) * norb + (c - 1))] += X(r, a, c, t) * f;
      }
      text += record(qx[kk], qy[kk]);
      for (const cplx& s : S) text += record(s / dlq);
    }
  return text;
}

// Every rank's per-sample records of the bin onto rank 0, in rank order; rank[k] is the rank of
// record k. Only MPI traffic: the chains are untouched.
void gather_samples(const std::vector<double>& mine, std::vector<double>& all, std::vector<int>& rank,
                    int me, int nranks, int width) {
  const int n = static_cast<int>(mine.size());
  std::vector<int> counts(static_cast<std::size_t>(me == 0 ? nranks : 0)), displs(counts.size());
  MPI_Gather(&n, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
  int total = 0;
  for (std::size_t r = 0; r < counts.size(); ++r) {
    displs[r] = total;
    total += counts[r];
  }
  all.assign(static_cast<std::size_t>(total), 0.0);
  MPI_Gatherv(mine.data(), n, MPI_DOUBLE, all.data(), counts.data(), displs.data(), MPI_DOUBLE, 0,
              MPI_COMM_WORLD);
  rank.clear();
  for (std::size_t r = 0; r < counts.size(); ++r)
    rank.insert(rank.end(), static_cast<std::size_t>(counts[r] / width), static_cast<int>(r));
}

// The block of one bin: the record count, then per record "rank nt" and the traced values.
std::string samples_block(const std::vector<double>& all, const std::vector<int>& rank, int width) {
  std::string text = std::to_string(rank.size()) + "\n";
  for (std::size_t k = 0; k < rank.size(); ++k) {
    const double* x = all.data() + k * static_cast<std::size_t>(width);
    text += std::to_string(rank[k]) + " " + std::to_string(static_cast<int>(x[s_nt]));
    for (int f = s_nt + 1; f < width; ++f) text += " " + fmt_real(x[f]);
    text += "\n";
  }
  return text;
}

}  // namespace

void preq(const Blockc& b, BlockObs& o, int nobs, int nbc, RunLog& log) {
  const int rank = world_rank(), nranks = world_size();
  const bool empty = nobs <= 0;
  if (!empty) {
    const double rn = 1.0 / nobs;
    for (Array<cplx, 3>* X : {&o.den, &o.spin, &o.spinpm, &o.onswave}) scale(X->data(), X->size(), rn);
    o.density *= rn;
    o.double_ocupy *= rn;
  }

  // Every rank issues every reduction, also for an empty bin, so the collectives stay matched.
  const int n = b.lq * b.norb1 * b.norb1;
  std::vector<cplx> work;
  for (Array<cplx, 3>* X : {&o.den, &o.spin, &o.spinpm, &o.onswave}) {
    if (X->size() != static_cast<std::size_t>(n))
      fail_collective("preq: equal-time accumulators not allocated for this lattice");
    rank_mean(X->data(), n, work, nranks);
  }
  rank_mean(o.density, nranks);
  rank_mean(o.double_ocupy, nranks);
  // Then the estimators over all N flavours: two arrays, then the seven scalars.
  for (Array<cplx, 3>* X : {&o.bondcorr, &o.sunspin}) {
    if (!empty) scale(X->data(), X->size(), 1.0 / nobs);
    rank_mean(X->data(), static_cast<int>(X->size()), work, nranks);
  }
  for (double* x : {&o.ekin, &o.ehub, &o.eexch, &o.bond(1), &o.bond(2), &o.bond(3)}) {
    if (!empty) *x /= nobs;
    rank_mean(*x, nranks);
  }
  std::vector<double> samples;
  std::vector<int> sample_rank;
  const int width = sample_width(o.weighted);
  gather_samples(o.samples, samples, sample_rank, rank, nranks, width);
  // The bin mean of the samples' factor f, over the ranks like every estimate.
  cplx fmean = !empty ? o.fsum / static_cast<double>(nobs) : cplx(0, 0);
  if (o.weighted) rank_mean(&fmean, 1, work, nranks);
  o.fmean = fmean;

  if (rank != 0) return;
  if (empty) {
    log.line("Bin without measurements, no results written: bin", nbc);
    return;
  }
  for (const Array<cplx, 3>* X : {&o.den, &o.spin, &o.spinpm, &o.onswave, &o.bondcorr, &o.sunspin})
    require_finite(X->data(), X->size(), "equal-time correlations", nbc);
  for (double x : {o.density, o.double_ocupy, o.ekin, o.ehub, o.eexch, o.bond(1), o.bond(2), o.bond(3)})
    require_finite(x, "equal-time scalars", nbc);
  for (double x : samples) require_finite(x, "per-sample records", nbc);
  if (o.weighted) require_finite(&fmean, 1, "sample factors", nbc);

  fourier_trans(b, o.den, "den_tot");
  fourier_trans(b, o.spin, "spin_tot");
  fourier_trans(b, o.spinpm, "spinpm_tot");
  fourier_trans(b, o.onswave, "onsite_tot");
  orderparameter(o.density, "density");
  orderparameter(o.double_ocupy, "double");

  // Zero momentum and the grid momentum one step from it along both reciprocal directions.
  const double dqx = 1.0 / b.nlx, dqy = 1.0 / b.nly;
  structurefactor(b, o.spin, "AFMzz11", 0.0, 0.0, 1, 1);
  structurefactor(b, o.spin, "AFMzz12", 0.0, 0.0, 1, 2);
  structurefactor(b, o.spin, "AFMzz21", 0.0, 0.0, 2, 1);
  structurefactor(b, o.spin, "AFMzz22", 0.0, 0.0, 2, 2);
  structurefactor(b, o.spin, "AFMzz11deltaq", dqx, dqy, 1, 1);
  structurefactor(b, o.spin, "AFMzz12deltaq", dqx, dqy, 1, 2);
  structurefactor(b, o.spin, "AFMzz21deltaq", dqx, dqy, 2, 1);
  structurefactor(b, o.spin, "AFMzz22deltaq", dqx, dqy, 2, 2);
  structurefactor(b, o.spinpm, "AFMpm11", 0.0, 0.0, 1, 1);
  structurefactor(b, o.spinpm, "AFMpm12", 0.0, 0.0, 1, 2);
  structurefactor(b, o.spinpm, "AFMpm21", 0.0, 0.0, 2, 1);
  structurefactor(b, o.spinpm, "AFMpm22", 0.0, 0.0, 2, 2);
  structurefactor(b, o.spinpm, "AFMpm11deltaq", dqx, dqy, 1, 1);
  structurefactor(b, o.spinpm, "AFMpm12deltaq", dqx, dqy, 1, 2);
  structurefactor(b, o.spinpm, "AFMpm21deltaq", dqx, dqy, 2, 1);
  structurefactor(b, o.spinpm, "AFMpm22deltaq", dqx, dqy, 2, 2);
  structurefactor(b, o.onswave, "spairm2", 0.0, 0.0, 1, 1);
  structurefactor(b, o.onswave, "spairm3", dqx, dqy, 1, 1);
  structurefactor(b, o.den, "cdw2", 0.0, 0.0, 1, 1);
  structurefactor(b, o.den, "cdw3", dqx, dqy, 1, 1);
  realspace(b, o.spin, "afmzzreal");
  realspace(b, o.spinpm, "afmpmreal");
  orderparameter(o.ekin, "ekin");
  orderparameter(o.ehub, "ehub");
  orderparameter(o.eexch, "eexch");
  orderparameter(o.ekin + o.ehub + o.eexch, "etot");
  orderparameter(o.bond(1), "bond1");
  orderparameter(o.bond(2), "bond2");
  orderparameter(o.bond(3), "bond3");
  fourier_trans_pairs(b, o.bondcorr, "bond_tot");
  realspace(b, o.bondcorr, "bondreal");
  fourier_trans_pairs(b, o.sunspin, "sunspin_tot");
  realspace(b, o.sunspin, "sunspinreal");
  append("samples", samples_block(samples, sample_rank, width));
  if (o.weighted) append("reweight", record(fmean));
}

void prtau(const Blockc& b, BlockObs& o, int nobst, RunLog& /*log*/, int ntdm) {
  if (!o.has_tau) fail_collective("prtau: time-displaced accumulators not allocated");
  const int nranks = world_size();
  const bool empty = nobst <= 0;
  if (!empty) {
    const double rm = 1.0 / nobst;
    for (Array<cplx, 4>* X : {&o.spin_tau, &o.spinpm_tau, &o.den_tau, &o.green_tau})
      scale(X->data(), X->size(), rm);
  }

  // Slices 1..ntdm + 1 are averaged over the ranks (and written); t is the slowest index, so
  // they are one contiguous block at the start of each array.
  const int nslice = ntdm + 1;
  const int n = b.lq * b.norb * b.norb * nslice;
  std::vector<cplx> work;
  for (Array<cplx, 4>* X : {&o.spin_tau, &o.spinpm_tau, &o.den_tau, &o.green_tau}) {
    if (ntdm < 0 || X->size() < static_cast<std::size_t>(n))
      fail_collective("prtau: time-displaced accumulators hold fewer than ntdm + 1 = " +
                      std::to_string(nslice) + " slices");
    rank_mean(X->ptr(1, 1, 1, 1), n, work, nranks);
  }

  cplx fmean = !empty ? o.fsum_tau / static_cast<double>(nobst) : cplx(0, 0);
  if (o.weighted) rank_mean(&fmean, 1, work, nranks);

  if (world_rank() != 0 || empty) return;
  if (o.weighted) require_finite(&fmean, 1, "sample factors", 0);
  for (Array<cplx, 4>* X : {&o.spin_tau, &o.spinpm_tau, &o.den_tau, &o.green_tau})
    require_finite(X->ptr(1, 1, 1, 1), static_cast<std::size_t>(n), "time-displaced correlations", 0);
  const Array<cplx, 4>* src[4] = {&o.den_tau, &o.spin_tau, &o.spinpm_tau, &o.green_tau};
  for (int k = 0; k < 4; ++k) fourier_trans_tau(b, *src[k], tau_files[k]);
  for (int k = 0; k < 4; ++k) fourier_trans_tau_all(b, *src[k], tau_all_files[k], nslice);
  if (o.weighted) append("reweight_tau", record(fmean));
}

std::vector<cplx> file_phases(const Blockc& b, double fx, double fy) {
  const Positions R(b);
  double qx, qy;
  momentum(b, fx, fy, qx, qy);
  std::vector<cplx> e(static_cast<std::size_t>(b.lq));
  for (std::size_t r = 0; r < e.size(); ++r) e[r] = phase_factor(qx, qy, R.x[r], R.y[r]);
  return e;
}

void fourier_trans(const Blockc& b, const Array<cplx, 3>& X, const std::string& name) {
  append(name, grid_blocks(b, X, 1, 1));
}

void orderparameter(double x, const std::string& name) { append(name, fmt_real(x) + "\n"); }

void structurefactor(const Blockc& b, const Array<cplx, 3>& X, const std::string& name, double fx,
                     double fy, int a, int c) {
  const Positions R(b);
  double qx, qy;
  momentum(b, fx, fy, qx, qy);
  const double v = phase_sum(R, X.ptr(1, a, c), b.lq, qx, qy).real() / b.lq;
  append(name, fmt_float(static_cast<float>(v)) + "\n");
}

void realspace(const Blockc& b, const Array<cplx, 3>& X, const std::string& name) {
  const int na = X.extent(1), nc = X.extent(2);
  std::string text;
  for (int r = 1; r <= b.lq; ++r) {
    text += std::to_string(b.list(r, 1)) + " " + std::to_string(b.list(r, 2)) + "\n";
    for (int a = 1; a <= na; ++a)
      for (int c = 1; c <= nc; ++c) text += record(X(r, a, c));
  }
  append(name, text);
}

void fourier_trans_pairs(const Blockc& b, const Array<cplx, 3>& X, const std::string& name) {
  append(name, grid_blocks(b, X, X.extent(1), X.extent(2)));
}

void fourier_trans_tau(const Blockc& b, const Array<cplx, 4>& X, const std::string& name) {
  append(name, tau_blocks(b, X, 1));
}

void fourier_trans_tau_all(const Blockc& b, const Array<cplx, 4>& X, const std::string& name,
                           int nslice) {
  append(name, tau_blocks(b, X, nslice));
}

}  // namespace pqmc
