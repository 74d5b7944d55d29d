// Benchmark of the projector sweeps on L x L honeycomb lattices: time of a slice-pass and of its
// parts in seconds and in units of one complex propagator-sized product, for the reference and
// the fast paths, with the flop floor of each path and part beside its time, acceptance rates,
// peak memory and the scaling exponent.
//
// Every size runs in a child process of its own (this executable with --child), so that the
// peak resident memory and the caches belong to that size alone.
#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/blockc.hpp"
#include "core/runlog.hpp"
#include "driver/startup.hpp"
#include "driver/sweeps.hpp"
#include "measure/block_obs.hpp"
#include "measure/obser.hpp"
#include "measure/obser_sun.hpp"
#include "measure/samples.hpp"
#include "montecarlo/fused.hpp"
#include "montecarlo/random.hpp"
#include "montecarlo/updates.hpp"
#include "propagation/blas.hpp"
#include "propagation/blas_info.hpp"
#include "propagation/kernels.hpp"

using namespace pqmc;

namespace {

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct Options {
  std::vector<int> sizes{6, 12, 18, 24};
  std::vector<std::string> paths{"plain", "fast", "fused", "series"};
  int ltrot = 20;
  int warmup = 1;
  double min_time = 1.0;
  int block = 0;
  int repeat = 1;
  int sweeps = 0;  // timed sweeps; 0: until min_time has passed
};

void usage() {
  std::printf(
      "usage: pqmc_bench [--sizes 6,12,18,24] [--paths plain,fast,fused,series] [--ltrot 20]\n"
      "                  [--warmup 1]\n"
      "                  [--min-time 1.0] [--sweeps 0] [--block 0] [--repeat 1]\n"
      "SU(2), half filling, U/t = 4, J/t = 0.5, dtau t = 0.1, nwrap = 10 on L x L cells.\n"
      "  plain: one field at a time and the complex hopping product (the reference path)\n"
      "  fast:  blocked field updates (--block k; 0 = automatic) and the real hopping product\n"
      "  fused: the fast path with the fused visiting order of the updates (order = 1)\n"
      "  series: the fused path with the hopping products as series in the sparse T (hop = 1)\n"
      "Times are per slice-pass (one slice of one pass) and in Z, the time of one complex\n"
      "product of an ndim x ndim by an ndim x ne matrix, sampled in the same process every\n"
      "nwrap slices; beside them the flop floor, the time of the large products at the speed\n"
      "of Z. The timed sweeps last --min-time seconds, or --sweeps n of them; all\n"
      "paths of a size time the same sweeps. --repeat n runs every case n times, the paths in\n"
      "turn, and keeps the fastest in Z; the whole-process ratios sum all runs.\n");
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string item; std::getline(ss, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Child: one size, one path.

struct Parts {
  double hop = 0, inter = 0, upd_u = 0, upd_j = 0, stab = 0, other = 0, meas = 0;
  double pass() const { return hop + inter + upd_u + upd_j + stab + other; }
  void add(const Parts& o, double f) {
    hop += f * o.hop, inter += f * o.inter, upd_u += f * o.upd_u, upd_j += f * o.upd_j;
    stab += f * o.stab, other += f * o.other, meas += f * o.meas;
  }
};

// Z: one complex product ndim x ndim by ndim x ne (zgemm m = ndim, n = ne, k = ndim), the
// shape of a hopping product, on hot operands; the best of `reps` products.
class ZClock {
 public:
  ZClock(const Blockc& b, const CMat& R) : b_(b), X_(R), C_(b.ndim, b.ne) {}
  double sample(int reps) {
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
      const auto t0 = Clock::now();
      // C <- urt_tot X
      blas::gemm('N', 'N', b_.ndim, b_.ne, b_.ndim, cplx(1, 0), b_.urt_tot.data(), b_.ndim,
                 X_.data(), b_.ndim, cplx(0, 0), C_.data(), b_.ndim);
      best = std::min(best, seconds(t0, Clock::now()));
    }
    return best;
  }

 private:
  const Blockc& b_;
  CMat X_, C_;
};

// Times of the passes in seconds and in Z. The machine's speed may drift while other work shares
// it, so Z is sampled at every stabilisation interval (nwrap slices) and each interval's times
// are divided by the mean of the samples at its two ends.
class Meter : public PassHook {
 public:
  explicit Meter(ZClock& z) : z_(z) {}
  void interval() override { boundary(); }
  void stage(Stage s) override {
    static constexpr double Parts::*part[] = {&Parts::other, &Parts::hop,  &Parts::inter,
                                              &Parts::upd_u, &Parts::upd_j, &Parts::stab,
                                              &Parts::meas};
    charge(part[s]);
  }
  void boundary() {  // end of one interval, start of the next
    const double zn = z_.sample(2);
    if (open_) {
      secs.add(cur, 1.0);
      zunits.add(cur, 2.0 / (z_last_ + zn));
      z_sum += 0.5 * (z_last_ + zn), ++intervals;
    }
    cur = Parts{};
    z_last_ = zn;
    open_ = true;
    watch_ = Clock::now();
  }
  void charge(double Parts::*part) {  // time since the previous mark to one part
    const auto now = Clock::now();
    cur.*part += seconds(watch_, now);
    watch_ = now;
  }
  Parts secs, zunits;
  double z_sum = 0;
  int intervals = 0;

 private:
  ZClock& z_;
  Parts cur;
  double z_last_ = 0;
  bool open_ = false;
  Clock::time_point watch_;
};

double status_kib(const char* key) {  // a field of /proc/self/status in KiB
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key));
  return 0;
}
void reset_peak_rss() {  // VmHWM <- VmRSS
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Bytes of the arrays held for the whole run: state, observable store, driver matrices.
double held_bytes(const Blockc& b, const BlockObs& o, const Projector& p) {
  double c = 0;
  for (const CMat* m : {&b.urt_tot, &b.urtm1_tot, &b.proj, &b.grup, &b.grupc, &o.gt,
                        &o.ct, &p.UR, &p.UL, &p.ULRINV})
    c += sizeof(cplx) * static_cast<double>(m->size());
  c += sizeof(double) * static_cast<double>(b.urt_re.size() + b.urtm1_re.size());
  c += sizeof(cplx) * static_cast<double>(p.UST.size());
  c += sizeof(int) * static_cast<double>(b.nsigl_u.size() + b.nsigl_k.size());
  return c;
}

// The flop floor of a slice-pass: the operations of its large products, in Z (8 ndim^2 ne
// flops), at the acceptance the run measured; what the parts would take at the speed of Z. Per
// part, from the BLAS and LAPACK calls of the passes:
// - hop: each state times exp(+-dtau T) once per slice-pass; an ndim x ndim by ndim x ne zgemm
//   (1 Z) each on the complex path, on the real path dgemms of the same size on the real and
//   the imaginary part (2 ndim^2 ne flops each, 0.5 Z per state); the series (hop = 1) its
//   terms' multiply-adds with the neighbours (no large product: memory passes at best).
// - updates: a call on R rows whose accepted changes have rank K costs 8 ne^2 R (the rows
//   T = UR(S, :) ULRINV, gemm or gemv) and 16 ne^2 K (per unit of rank, ULRINV times a column of
//   UL and its rank-one share of the update of ULRINV: the two ne x ne x m products of the
//   Woodbury flush, or a gemv and a geru). A bond changes two rows, a site one. Default order:
//   the Hubbard call (R = ndim, K = a_U ndim) and one call per family (R = 2 lfam,
//   K = 2 a_J lfam). Fused order: the pairs call (family nfam with the Hubbard fields, R = ndim,
//   K = a_U ndim + 2 a_J lfam) as `U upd` and the loops call (the other families, R = ndim,
//   K = 2 a_J lfam (nfam - 1)) as `J upd`.
// - stab: every nwrap slices, the QR of the ndim x ne state and its Q (zgeqrf and zungqr,
//   8 (ndim ne^2 - ne^3 / 3) each), UL UR (8 ndim ne^2), its LU and inverse (8 ne^3), and the
//   accuracy check's k rows of G before and after (8 k (ne^2 + ndim ne) each).
//   The fused calls' groups add the products of the group's size with a side of length ne
//   (fused_group_rows2).
// Not counted: the other per-block products whose size goes with the block (on the default
// order's path g = T UL(:, S); the small Woodbury factors and their LU), the interaction kernels
// and the copies (memory passes).
Parts flop_floor(const Blockc& b, const Projector& p, double acc_u, double acc_j) {
  const double nd = b.ndim, ne = b.ne, lf = b.lfam, nf = b.nfam;
  const double z = 8 * nd * nd * ne;
  const auto call = [&](double rows, double rank) {
    return (8 * ne * ne * rows + 16 * ne * ne * rank) / z;
  };
  Parts f;
  f.hop = p.hop.complex_product ? 2.0 : 1.0;
  if (b.hop == 1)  // per state, term and value, deg multiplications and deg additions
    f.hop = 2 * b.hop_steps * b.hop_terms * (2.0 * b.hop_deg) * 2 * nd * ne / z;
  if (b.order == 1) {
    // and per group of ng rows and rank M, G0 (8 ng^2 ne) and C_G^-1 V_G T0 (8 M ng ne), with
    // M / ng the call's rank per row
    const auto groups = [&](double rows, double rank, bool loops) {
      return 8 * ne * fused_group_rows2(b, p.upd.block, p.fused.group, loops) * (1 + rank / rows) /
             z;
    };
    const double ku = acc_u * nd + 2 * acc_j * lf, kj = 2 * acc_j * lf * (nf - 1);
    f.upd_u = call(nd, ku) + groups(nd, ku, false);
    f.upd_j = call(nd, kj) + groups(nd, kj, true);
  } else {
    f.upd_u = call(nd, acc_u * nd);
    f.upd_j = nf * call(2 * lf, 2 * acc_j * lf);
  }
  const double k = static_cast<double>(p.acc.rows.size());
  const double boundary = 2 * 8 * (nd * ne * ne - ne * ne * ne / 3) + 8 * nd * ne * ne +
                          8 * ne * ne * ne + 2 * 8 * k * (ne * ne + nd * ne);
  f.stab = boundary / z / b.nwrap;
  return f;
}

int run_child(int L, const std::string& path, const Options& opt) {
  const double rss_start = status_kib("VmRSS:");
  // U/t = 4, J/t = 0.5 at half filling; the twist lifts the degenerate free Fermi level of
  // L = 0 mod 3. The model is set up as a run is, with the fields drawn here.
  char params[256];
  std::snprintf(params, sizeof params,
                "%.17g %d 0 10 1.0 4.0 4.0 0.5\n1 1 0 0\n%d %d 1 0.01 2 %d\n", 0.1 * opt.ltrot,
                opt.ltrot, L, L, L * L);
  RunState run;
  RunLog quiet;
  SetupOptions setup;
  setup.params = params;
  setup.configuration = false;
  // Every path keeps the complex propagators: the plain path's product and the Z clock use them.
  setup.complex_hop = true;
  setup_run(run, quiet, setup);
  Blockc& b = run.b;
  BlockObs& o = run.o;
  Projector& p = run.p;
  int seed = 20240611;  // a random start; the warm-up sweeps take it towards equilibrium
  static constexpr int values[4] = {-2, -1, 1, 2};
  for (std::size_t n = 0; n < b.nsigl_u.size(); ++n)
    b.nsigl_u.data()[n] = values[nranf(seed, 4) - 1];
  for (std::size_t n = 0; n < b.nsigl_k.size(); ++n)
    b.nsigl_k.data()[n] = values[nranf(seed, 4) - 1];
  p.iseed = 4711;
  if (path == "plain") {
    p.upd.block = 1;
    p.hop.complex_product = true;
  } else {
    p.upd.block = opt.block;
    p.hop.complex_product = false;
    if (path == "fused" || path == "series") b.order = 1;
    if (path == "series") b.hop = 1;  // sthop made the series table beside the propagators
  }
  const double rss_setup = status_kib("VmHWM:");
  reset_peak_rss();

  initial_propagation(b, p);
  ZClock zclock(b, p.UR);

  // Warm-up sweeps without the stopwatch: their time checks that the stopwatch costs nothing.
  double driver = 0;
  for (int k = 0; k < opt.warmup; ++k) {
    const auto t0 = Clock::now();
    sweep(b, o, p);
    driver += seconds(t0, Clock::now());
  }
  if (opt.warmup > 0) driver /= opt.warmup;

  Meter meter(zclock);
  b.obs.fill(cplx(0, 0));
  int sweeps = 0;
  const auto t0 = Clock::now();
  meter.boundary();
  p.hook = &meter;
  do {
    sweep(b, o, p);
    ++sweeps;
  } while (opt.sweeps > 0 ? sweeps < opt.sweeps : seconds(t0, Clock::now()) < opt.min_time);
  const Parts& t = meter.secs;
  const Parts& tz = meter.zunits;
  const double z = meter.z_sum / meter.intervals;
  p.hook = nullptr;
  const double rss_sweeps = status_kib("VmHWM:");

  // The equal-time estimators alone, on the G of the last measurement: the two-flavour ones
  // (obser) and those over all flavours (obser_sun), in Z, best of a few calls each.
  const double z_now = zclock.sample(3);
  auto best_of = [&](auto&& f) {
    double t_best = 1e300;
    for (int k = 0; k < 5; ++k) {
      const auto t1 = Clock::now();
      f();
      t_best = std::min(t_best, seconds(t1, Clock::now()));
    }
    return t_best / z_now;
  };
  const double zobser = best_of([&] { obser(b, o); });
  const double zsun = best_of([&] { obser_sun(b, o, b.ltrot_me); });
  // The per-sample trace: the accumulator probe and the overlap of the orthonormalised states.
  const double ztrace = best_of([&] {
    const SampleProbe before = sample_probe(b, o, p.swork);
    trace_sample(b, o, before, p.UL, p.UR, p.swork, b.ltrot_me);
  });

  const double per = 1.0 / (2.0 * b.ltrot * sweeps);  // slice-passes
  const bool fused = b.order == 1;
  const double acc_u = (b.obs(27) / b.obs(28)).real(), acc_j = (b.obs(29) / b.obs(30)).real();
  const Parts floor = flop_floor(b, p, acc_u, acc_j);
  std::printf(
      "RESULT L=%d path=%s ndim=%d ne=%d block_u=%d block_j=%s sweeps=%d z=%.6e pass=%.6e "
      "zpass=%.5f zhop=%.5f zinter=%.5f zu=%.5f zj=%.5f zstab=%.5f zother=%.5f zmeas=%.5f "
      "meas=%.6e driver=%.6e acc_u=%.4f acc_j=%.4f rss_start=%.0f rss_setup=%.0f "
      "rss_sweeps=%.0f held=%.0f zobser=%.5f zsun=%.5f ztrace=%.5f fhop=%.5f fu=%.5f fj=%.5f "
      "fstab=%.5f\n",
      L, path.c_str(), b.ndim, b.ne,
      fused ? fused_pair_block(b.ne, p.upd.block) : update_block(b.ne, p.upd.block, false),
      fused ? "loop" : std::to_string(update_block(b.ne, p.upd.block, true)).c_str(), sweeps, z,
      t.pass() * per, tz.pass() * per, tz.hop * per, tz.inter * per, tz.upd_u * per, tz.upd_j * per,
      tz.stab * per, tz.other * per, tz.meas * per, t.meas * per,
      opt.warmup > 0 ? driver / (2.0 * b.ltrot) : 0.0, acc_u, acc_j, rss_start, rss_setup,
      rss_sweeps, held_bytes(b, o, p) / 1024.0, zobser, zsun, ztrace, floor.hop, floor.upd_u,
      floor.upd_j, floor.stab);
  std::printf("BLAS %s\n", blas_identity().c_str());
  const int team = kernel_team(static_cast<std::size_t>(b.ndim) * b.ne);
  std::printf("KERNELS %d OpenMP thread%s\n", team, team == 1 ? "" : "s");
  std::fflush(stdout);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Parent: runs the children and prints the tables.

using Result = std::map<std::string, std::string>;

bool run_one(const std::string& exe, int L, const std::string& path, const Options& opt, int sweeps,
             Result& r) {
  std::ostringstream cmd;
  cmd << '"' << exe << "\" --child " << L << ' ' << path << " --ltrot " << opt.ltrot << " --warmup "
      << opt.warmup << " --min-time " << opt.min_time << " --block " << opt.block << " --sweeps "
      << sweeps;
  FILE* pipe = popen(cmd.str().c_str(), "r");
  if (!pipe) return false;
  char buf[4096];
  bool found = false;
  while (std::fgets(buf, sizeof buf, pipe)) {
    std::string line(buf);
    if (line.rfind("BLAS ", 0) == 0) {
      r["blas"] = line.substr(5, line.find_last_not_of("\r\n") - 4);
      continue;
    }
    if (line.rfind("KERNELS ", 0) == 0) {
      r["kernels"] = line.substr(8, line.find_last_not_of("\r\n") - 7);
      continue;
    }
    if (line.rfind("RESULT ", 0) != 0) continue;
    std::istringstream ss(line.substr(7));
    for (std::string kv; ss >> kv;) {
      const auto eq = kv.find('=');
      if (eq != std::string::npos) r[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    found = true;
  }
  return pclose(pipe) == 0 && found;
}

double num(const Result& r, const char* k) { return std::atof(r.at(k).c_str()); }
// The flop floor of a slice-pass in Z: its parts' (see flop_floor).
double floor_pass(const Result& r) {
  return num(r, "fhop") + num(r, "fu") + num(r, "fj") + num(r, "fstab");
}

// Least-squares slope of log y against log x.
double fit_exponent(const std::vector<double>& x, const std::vector<double>& y) {
  const std::size_t n = x.size();
  if (n < 2) return 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double lx = std::log(x[i]), ly = std::log(y[i]);
    sx += lx, sy += ly, sxx += lx * lx, sxy += lx * ly;
  }
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

int run_parent(const Options& opt) {
  char exe[4096];
  const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) {
    std::fprintf(stderr, "pqmc_bench: cannot find its own executable\n");
    return 1;
  }
  exe[len] = '\0';
  setenv("OPENBLAS_NUM_THREADS", "1", 0);  // one BLAS thread unless asked otherwise

  // Every path of a size times the same sweeps (as many as the first run took); the paths run in
  // turn, repeat after repeat, so that a drift of the machine's speed meets all of them alike.
  // Per path: the run with the fewest Z per slice-pass, and the whole-process time over all runs.
  std::vector<Result> results;
  std::vector<double> wall;  // per result: seconds of its runs' processes, summed
  std::string blas, kernels;
  for (int L : opt.sizes) {
    int sweeps = opt.sweeps;
    const std::size_t first = results.size();
    results.resize(first + opt.paths.size());
    wall.resize(results.size(), 0.0);
    for (int k = 0; k < opt.repeat; ++k)
      for (std::size_t q = 0; q < opt.paths.size(); ++q) {
        const std::string& path = opt.paths[q];
        std::fprintf(stderr, "pqmc_bench: L = %d, %s path, run %d ...\n", L, path.c_str(), k + 1);
        Result r;
        const auto t0 = Clock::now();
        if (!run_one(exe, L, path, opt, sweeps, r)) {
          std::fprintf(stderr, "pqmc_bench: the run for L = %d (%s) failed\n", L, path.c_str());
          return 1;
        }
        wall[first + q] += seconds(t0, Clock::now());
        Result& best = results[first + q];
        if (best.empty() || num(r, "zpass") < num(best, "zpass")) best = r;
        if (sweeps == 0) sweeps = std::atoi(r.at("sweeps").c_str());
        if (blas.empty() && r.count("blas")) blas = r.at("blas");
        if (r.count("kernels")) kernels = r.at("kernels") + " at L = " + std::to_string(L);
      }
  }

  std::printf(
      "SU(2), half filling, U/t = 4, J/t = 0.5, dtau t = 0.1, nwrap = 10, ltrot = %d, "
      "BLAS: %s.\nInteraction kernels: %s (OMP_NUM_THREADS; one on small states).\n"
      "Z = one zgemm ndim x ndim by ndim x ne in the same process, with the same threads; "
      "the parts of a slice-pass in Z.\n\n",
      opt.ltrot, blas.c_str(), kernels.c_str());
  std::printf(
      "| L | ndim | path | block U/J | Z [ms] | slice-pass [ms] | slice-pass [Z] | floor [Z] | "
      "floor / measured | hop | kernels | U upd | J upd | stab | other | meas/slice | acc U | "
      "acc J | peak RSS [MiB] | held [MiB] | (peak - start)/held |\n");
  std::printf(
      "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Result& r : results) {
    const double peak = std::max(num(r, "rss_setup"), num(r, "rss_sweeps")) / 1024.0;
    const double held = num(r, "held") / 1024.0;
    const double start = num(r, "rss_start") / 1024.0;
    std::printf(
        "| %s | %s | %s | %s/%s | %.3f | %.3f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f "
        "| %.2f | %.2f | %.2f | %.3f | %.3f | %.0f | %.0f | %.2f |\n",
        r.at("L").c_str(), r.at("ndim").c_str(), r.at("path").c_str(), r.at("block_u").c_str(),
        r.at("block_j").c_str(), num(r, "z") * 1e3, num(r, "pass") * 1e3, num(r, "zpass"),
        floor_pass(r), floor_pass(r) / num(r, "zpass"), num(r, "zhop"), num(r, "zinter"),
        num(r, "zu"), num(r, "zj"), num(r, "zstab"), num(r, "zother"), num(r, "zmeas"),
        num(r, "acc_u"), num(r, "acc_j"), peak, held, (peak - start) / held);
  }
  std::printf(
      "\nFlop floors of the parts in Z, the time of their large products at the speed of Z (at\n"
      "the run's acceptance; the fused path's with the products of its groups' size, all\n"
      "without the other per-block products, the kernels and the copies), and floor / measured:\n\n"
      "| L | path | hop | U upd | J upd | stab | slice-pass |\n|---|---|---|---|---|---|---|\n");
  for (const Result& r : results) {
    const auto part = [&](const char* f, const char* m) {
      char cell[64];
      std::snprintf(cell, sizeof cell, "%.2f (%.2f)", num(r, f), num(r, f) / num(r, m));
      return std::string(cell);
    };
    std::printf("| %s | %s | %s | %s | %s | %s | %.2f (%.2f) |\n", r.at("L").c_str(),
                r.at("path").c_str(), part("fhop", "zhop").c_str(), part("fu", "zu").c_str(),
                part("fj", "zj").c_str(), part("fstab", "zstab").c_str(), floor_pass(r),
                floor_pass(r) / num(r, "zpass"));
  }
  std::printf(
      "\nPeak RSS is the larger of the set-up peak and the peak during the sweeps; start is\n"
      "the resident size before the set-up (program, MPI and BLAS):\n");
  for (const Result& r : results)
    std::printf("  L = %s %s: start %.0f MiB, set-up peak %.0f MiB, sweep peak %.0f MiB\n",
                r.at("L").c_str(), r.at("path").c_str(), num(r, "rss_start") / 1024.0,
                num(r, "rss_setup") / 1024.0, num(r, "rss_sweeps") / 1024.0);
  std::printf("\n");
  for (const std::string& path : opt.paths) {
    std::vector<double> x, y;
    for (const Result& r : results)
      if (r.at("path") == path) {
        x.push_back(num(r, "ndim"));
        y.push_back((num(r, "pass") + num(r, "meas")) * 2 * opt.ltrot);  // one sweep
      }
    std::printf("%s path: time per sweep ~ ndim^%.2f\n", path.c_str(), fit_exponent(x, y));
  }
  // Speed-ups of each path over the one before it in --paths (plain / fast, fast / fused), in Z
  // per slice-pass (best run) and in whole-process time (all runs, which alternate).
  if (opt.paths.size() >= 2) {
    std::printf(
        "\n| L | paths | slice-pass speed-up (in Z) | whole-process ratio (%d alternating "
        "runs each) |\n|---|---|---|---|\n",
        opt.repeat);
    const std::size_t np = opt.paths.size();
    for (std::size_t i = 0; i + np <= results.size(); i += np)
      for (std::size_t q = 1; q < np; ++q)
        std::printf("| %s | %s / %s | %.2f | %.3f |\n", results[i].at("L").c_str(),
                    opt.paths[q - 1].c_str(), opt.paths[q].c_str(),
                    num(results[i + q - 1], "zpass") / num(results[i + q], "zpass"),
                    wall[i + q - 1] / wall[i + q]);
  }
  std::printf(
      "\nEqual-time estimators per measurement in Z (two measurements per sweep), and the share\n"
      "of a sweep the ones over all flavours take:\n");
  for (const Result& r : results) {
    const double sweep_z = num(r, "zpass") * 2 * opt.ltrot;
    std::printf("  L = %s %s: two-flavour %.2f Z, over all flavours %.2f Z = %.1f %% of a sweep, "
                "per-sample trace %.2f Z = %.1f %% of a sweep\n",
                r.at("L").c_str(), r.at("path").c_str(), num(r, "zobser"), num(r, "zsun"),
                100.0 * 2 * num(r, "zsun") / sweep_z, num(r, "ztrace"),
                100.0 * 2 * num(r, "ztrace") / sweep_z);
  }
  std::printf(
      "\nSweeps without the stopwatch (warm-up) against the timed sweeps, per slice-pass with "
      "the measurement:\n");
  for (const Result& r : results)
    std::printf("  L = %s %s: untimed %.3f ms, timed %.3f ms\n", r.at("L").c_str(),
                r.at("path").c_str(), num(r, "driver") * 1e3,
                (num(r, "pass") + num(r, "meas")) * 1e3);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  int child_L = 0;
  std::string child_path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "pqmc_bench: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--sizes") {
      opt.sizes.clear();
      for (const auto& s : split(value())) opt.sizes.push_back(std::atoi(s.c_str()));
    } else if (a == "--paths") {
      opt.paths = split(value());
    } else if (a == "--ltrot") {
      opt.ltrot = std::atoi(value().c_str());
    } else if (a == "--warmup") {
      opt.warmup = std::atoi(value().c_str());
    } else if (a == "--min-time") {
      opt.min_time = std::atof(value().c_str());
    } else if (a == "--block") {
      opt.block = std::atoi(value().c_str());
    } else if (a == "--sweeps") {
      opt.sweeps = std::max(0, std::atoi(value().c_str()));
    } else if (a == "--repeat") {
      opt.repeat = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--child" && i + 2 < argc) {
      child_L = std::atoi(argv[++i]);
      child_path = argv[++i];
    } else {
      usage();
      return a == "--help" ? 0 : 2;
    }
  }
  for (const auto& p : opt.paths)
    if (p != "plain" && p != "fast" && p != "fused" && p != "series") {
      usage();
      return 2;
    }
  if (opt.ltrot < 20 || opt.ltrot % 10 != 0) {
    std::fprintf(stderr, "pqmc_bench: --ltrot must be a multiple of nwrap = 10, at least 20\n");
    return 2;
  }
  if (child_L > 0) {
    MPI_Init(&argc, &argv);
    const int rc = run_child(child_L, child_path, opt);
    MPI_Finalize();
    return rc;
  }
  return run_parent(opt);
}
