// Bin loop, end of the run, and the whole program of one rank.
#include "driver/bins.hpp"

#include <mpi.h>

#include <cstdio>
#include <string>
#include <vector>
#include <fstream>
#include <iostream>

#include "core/error.hpp"
#include "core/runlog.hpp"
#include "core/world.hpp"
#include "checkpoint/run_journal.hpp"
#include "core/dirlock.hpp"
#include "core/durable.hpp"
#include "core/files.hpp"
#include "driver/startup.hpp"
#include "measure/output.hpp"
#include "montecarlo/config.hpp"

namespace pqmc {

void run_bins(Blockc& b, BlockObs& o, Projector& p, RunLog& log, RunJournal& journal) {
  const int rank = world_rank(), nproc = world_size();
  double acc_j = 0.0, acc_u = 0.0;
  p.phase_max = 0.0;
  std::vector<cplx> bin_sign;  // rank 0, sign = 1: the bin means of the samples' factor
  bool acc_warned = false;
  p.dyn_mean = 0.0;
  p.dyn_max = 0.0;
  const double t0 = MPI_Wtime();
  if (rank == 0) journal.begin();

  for (int nbc = 1; nbc <= b.nbin; ++nbc) {
    // Every bin starts from a projector rebuilt from the fields alone, as a continuation run
    // does: a run split at any bin boundary then follows the very same chain, bit for bit.
    if (nbc > 1) initial_propagation(b, p);
    init_obs(o);
    if (b.ltau == 1) init_obs_tau(o);
    b.obs.fill(cplx(0, 0));
    p.nobs = 0;
    p.nobst = 0;
    p.acc.max_bin = p.acc.sum_bin = 0.0;
    p.acc.count_bin = 0;
    for (int nsw = 1; nsw <= b.nsweep; ++nsw) sweep(b, o, p);
    // The bin's stabilisation accuracy over the ranks: a warning, once, above the threshold.
    double bin_acc = 0.0;
    MPI_Reduce(&p.acc.max_bin, &bin_acc, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
    double bin_sum[2] = {p.acc.sum_bin, static_cast<double>(p.acc.count_bin)};
    double bin_tot[2] = {0, 0};
    MPI_Reduce(bin_sum, bin_tot, 2, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);
    if (rank == 0 && bin_acc > StabAccuracy::warn && !acc_warned) {
      const std::string w = "Warning: the Green function changed by up to " + fmt_short(bin_acc) +
                            " at a stabilisation in bin " + std::to_string(nbc) +
                            " (above " + fmt_short(StabAccuracy::warn) + "): lower nwrap (now " +
                            std::to_string(b.nwrap) + ")";
      log.tell(w);
      acc_warned = true;
    }
    preq(b, o, p.nobs, nbc, log);
    if (b.sign == 1) bin_sign.push_back(o.fmean);
    if (b.ltau == 1) prtau(b, o, p.nobst, log, p.dwork.ntdm);
    if (b.obs(30).real() > b.zero) acc_j += (b.obs(29) / b.obs(30)).real();
    if (b.obs(28).real() > b.zero) acc_u += (b.obs(27) / b.obs(28)).real();

    // Checkpoint: the chains after this bin, then the journal that ties them to the result
    // files as they now stand. A stop at any moment leaves either this bin or the previous one
    // complete on disk (see checkpoint/journal.hpp).
    const FileDigest config =
        b.rng == 1 ? checkpoint_config(b, p.lrng) : checkpoint_config(b, p.iseed);
    if (rank == 0) {
      stop_point("confout.tmp written");
      journal.bin_done(config, static_cast<long long>(bin_tot[1]), bin_tot[0], bin_acc);
      const double elapsed = MPI_Wtime() - t0;
      const double left = elapsed / nbc * (b.nbin - nbc);
      std::fprintf(stderr, "pqmc: bin %d/%d done", nbc, b.nbin);
      if (journal.bins_before() > 0)
        std::fprintf(stderr, " (%d/%d in all)", journal.bins_before() + nbc,
                     journal.planned_total());
      std::fprintf(stderr, ", elapsed %.1f s, about %.1f s to go\n", elapsed, left);
      std::fflush(stderr);
    }
  }

  if (b.rng == 1)
    outconfc(b, p.lrng);
  else
    outconfc(b, p.iseed);
  if (rank == 0) {
    stop_point("confout written");
    journal.run_done();
  }

  double red = 0.0;
  MPI_Reduce(&p.dyn_max, &red, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
  const double dyn_max = red;
  red = 0.0;
  MPI_Reduce(&p.dyn_mean, &red, 1, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);
  const double dyn_mean = red / nproc;
  red = 0.0;
  MPI_Reduce(&p.phase_max, &red, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
  const double phase = red;
  // Stabilisation accuracy: the mean over every stabilisation of every rank, and the largest.
  double acc_sum[2] = {p.acc.sum, static_cast<double>(p.acc.count)}, acc_tot[2] = {0, 0};
  MPI_Reduce(acc_sum, acc_tot, 2, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);
  red = 0.0;
  MPI_Reduce(&p.acc.max_run, &red, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
  const double acc_max = red, acc_mean = acc_tot[1] > 0 ? acc_tot[0] / acc_tot[1] : 0.0;
  double elapsed = MPI_Wtime() - p.t_start;
  red = 0.0;
  MPI_Reduce(&elapsed, &red, 1, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);
  elapsed = red / nproc;

  // With no bins there is no acceptance to report: 0 rather than 0/0.
  const double per_bin = b.nbin > 0 ? 1.0 / b.nbin : 0.0;
  log.line(" Max  diff Ph :", phase);
  log.line(" Stabilisation, max |dG| mean, max :", acc_mean, acc_max);
  if (b.ltau == 1) log.line(" Dynamics Mean,Max: ", dyn_mean, dyn_max);
  log.line(" Accep_J    :", acc_j * per_bin);
  log.line(" Accep_U    :", acc_u * per_bin);
  log.line("Tot CPU time:", elapsed);
  // The average phase of the sampled weight, bin by bin: where it is small against its spread
  // over the bins, the ratio estimates carry a sign problem.
  const int first = rank == 0 ? journal.bins_before() + 1 : 1;
  for (std::size_t k = 0; k < bin_sign.size(); ++k)
    log.line(" Mean sign, bin " + std::to_string(first + static_cast<int>(k)) + " :",
             bin_sign[k].real(), bin_sign[k].imag());
}

void run_program(RunLog& log, const ProgramOptions& options) {
  // Held to the end of the run: released (and pqmc.lock removed) when this returns or throws.
  RunDirLock lock;
  on_root_for_all([&] { lock.acquire("pqmc", std::cerr); });
  RunJournal journal;
  journal.allow_rank_change(options.allow_rank_change);
  RunState s;
  SetupOptions opt;
  if (world_rank() == 0) opt.log_file = info_file;
  opt.journal = world_rank() == 0 ? &journal : nullptr;
  opt.progress = true;
  setup_run(s, log, opt);
  run_bins(s.b, s.o, s.p, log, journal);
}

}  // namespace pqmc
