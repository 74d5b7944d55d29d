// The journal of a running pqmc: start-up against the journal found, a record after every bin.
#include "checkpoint/run_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "checkpoint/recovery.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/params.hpp"

namespace pqmc {

namespace {

// Takes the error number as an argument instead of reading errno, so that a caller can save it
// before a close() that may overwrite it.
std::string errno_text(int err) { return std::string(" (") + std::strerror(err) + ")"; }

std::string bins_text(int n) { return std::to_string(n) + (n == 1 ? " bin" : " bins"); }

// A continuation of `old`'s chain on another number of ranks: refused unless allowed, since
// confin holds one chain per rank of the old run.
void check_ranks(const Journal& old, int nproc, bool allowed, std::ostream& msg) {
  if (old.ranks == nproc) return;
  auto ranks = [](int from, int to) {
    return from == to ? "rank " + std::to_string(from)
                      : "ranks " + std::to_string(from) + ".." + std::to_string(to);
  };
  const std::string what = nproc < old.ranks
                               ? "the chains of " + ranks(nproc, old.ranks - 1) +
                                     " in confin would be dropped"
                               : "confin holds no chains for " + ranks(old.ranks, nproc - 1);
  if (allowed && nproc > old.ranks)
    fail(std::string(journal_file) + ": confin is the configuration after bin " +
         std::to_string(old.completed_total) + " of the run recorded there, which ran on " +
         std::to_string(old.ranks) + " ranks; this one has " + std::to_string(nproc) + ", and " +
         what + ": --allow-rank-change lets a continuation drop chains, it cannot make new " +
         "ones. Nothing was changed. Start it with " + std::to_string(old.ranks) +
         " ranks or fewer, or start the extra chains as a new series in a new directory " +
         "(a random start from seeds).");
  if (allowed) {
    msg << "pqmc: --allow-rank-change: the run recorded in " << journal_file << " had "
        << old.ranks << " ranks and this one has " << nproc << ": " << what << "\n";
    return;
  }
  fail(std::string(journal_file) + ": confin is the configuration after bin " +
       std::to_string(old.completed_total) + " of the run recorded there, which ran on " +
       std::to_string(old.ranks) + " ranks; this one has " + std::to_string(nproc) + ", so " +
       what + ". Nothing was changed. Start it with " + std::to_string(old.ranks) +
       " ranks (mpirun -np " + std::to_string(old.ranks) + "), or pass --allow-rank-change " +
       "to pqmc to continue with " + std::to_string(nproc) + " anyway, or start a new series: " +
       "a new directory with this confout copied as its confin.");
}

// A continuation of `old`'s chain must keep its physics: another value would join two different
// series into one.
void check_physics(const Journal& old, const std::vector<ParamValue>& physics, std::ostream& msg) {
  if (old.physics.empty()) {
    msg << "pqmc: note: " << journal_file << " was written by an earlier version of pqmc that "
        << "did not record the parameters of the run, so this continuation is not checked "
        << "against them\n";
    return;
  }
  const std::string changes = physics_changes(old.physics, physics);
  if (changes.empty()) return;
  fail(std::string(journal_file) + ": confin is the configuration after bin " +
       std::to_string(old.completed_total) + " of the run recorded there, but " + paramc_file +
       " changes the parameters of that run (" + changes + "); a continuation must keep " +
       "records 1 and 3 (nwrap may change), ltau and ntdm of record 2 and the options order, sign "
       "and nwin. Nothing was changed. " +
       "To continue the run, restore those values; to start a new series, use a new directory " +
       "with this confout copied as its confin.");
}

// A chain start as the journal records it: the seeds of a random start and their generator, or
// (seeds false) a start from a confin.
struct ChainStart {
  bool seeds = false;
  int generator = 0;
  std::vector<long long> values;
};

ChainStart parse_start(const std::string& text) {
  std::istringstream in(text);
  std::string kind;
  in >> kind;
  ChainStart c;
  c.seeds = kind == "seeds";
  if (c.seeds) {
    in >> c.generator;
    for (long long v; in >> v;) c.values.push_back(v);
  }
  return c;
}

// Two seeds give the same chain: the default generator uses a seed modulo 2^31, the long-period
// one as an unsigned 32-bit number.
bool same_seed(int generator, long long a, long long b) {
  const unsigned long long mask = generator == 1 ? 0xffffffffULL : 0x7fffffffULL;
  return (static_cast<unsigned long long>(a) & mask) == (static_cast<unsigned long long>(b) & mask);
}

// The starts of the chains whose bins the result files hold, when the journal in force is `old`:
// a chain that completed no bin wrote none.
std::vector<std::string> starts_with_bins(const Journal& old) {
  std::vector<std::string> v = old.starts;
  if (old.completed_total == 0 && !v.empty()) v.pop_back();
  return v;
}

bool holds_bins(const Journal& old) {
  if (old.completed_total > 0) return true;
  for (const ResultSize& f : old.files)
    if (f.bytes > 0) return true;
  return false;
}

const char* const way_on =
    " Nothing was changed. To continue that run with new bins, copy confout to confin "
    "(cp confout confin), set nbin in paramC_sets to the bins wanted and start pqmc again (for a "
    "run that stopped with bins to go, pqmc-resume does both); to add an independent chain to "
    "this directory, give every rank a seed that no chain of it used; or start in a fresh "
    "directory.";

// A run that begins a new chain in a directory whose result files hold bins: it must keep the
// physics of those bins and must not repeat the chain of any of them.
void check_new_chain(const Journal& old, const std::vector<ParamValue>& physics,
                     const std::string& start) {
  if (!holds_bins(old)) return;
  if (!old.physics.empty()) {
    const std::string changes = physics_changes(old.physics, physics);
    if (!changes.empty())
      fail(std::string(journal_file) + ": the result files of this directory hold the bins of a " +
           "run with other parameters than " + paramc_file + " (" + changes + "), and this " +
           "start begins a new chain whose bins would be appended to them: one file would hold " +
           "two series. Nothing was changed. To add bins to that run, restore those values; to " +
           "start a new series, use a new directory (with this confout copied as its confin to " +
           "start from its configuration).");
  }
  if (start.empty()) return;
  const ChainStart now = parse_start(start);
  for (const std::string& p : starts_with_bins(old)) {
    const ChainStart was = parse_start(p);
    if (!now.seeds && !was.seeds && p == start)
      fail(std::string(journal_file) + ": confin is the configuration a chain whose bins this " +
           "directory holds started from, so this start would repeat that chain and append the " +
           "repeated bins after the ones already written, where the analysis would count them " +
           "as new bins (with error bars too small)." + way_on);
    if (!now.seeds || !was.seeds || now.generator != was.generator) continue;
    for (std::size_t r = 0; r < now.values.size(); ++r)
      for (long long v : was.values)
        if (same_seed(now.generator, now.values[r], v))
          fail(std::string(journal_file) + ": a chain whose bins this directory holds started " +
               "from " + seeds_file + " with the seed " + std::to_string(v) + ", and this " +
               "random start gives it to rank " + std::to_string(r) + " again, so it would " +
               "repeat that chain and append the repeated bins after the ones already written, " +
               "where the analysis would count them as new bins (with error bars too small)." +
               way_on);
  }
}

}  // namespace

// Finding no earlier output is the normal case of a fresh directory and returns silently. start()
// calls this only when recovery finds no journal.
void refuse_unjournaled_output() {
  const std::vector<std::string> found = unjournaled_output();
  if (found.empty()) return;
  fail(std::string(journal_file) + " is missing: this directory holds the output of an " +
       "earlier run (" + file_list_text(found) + ") that no journal accounts for, so new bins " +
       "would be appended to bins no record describes; nothing was changed. Move those files " +
       "(and info) to another directory, or start in a fresh directory (to continue that " +
       "run's chain there, copy its confout as confin).");
}

void RunJournal::start(int nbin, int nproc, std::vector<std::string> result_files,
                       const FileDigest& confin, const std::vector<ParamValue>& physics,
                       std::ostream& msg, const std::string& chain_start) {
  // The refusals that need nothing but the journal in force come before any change.
  const Recovery plan = recover_run_directory(true);
  if (!plan.journal) refuse_unjournaled_output();
  if (plan.journal && plan.journal->confout.present && confin == plan.journal->confout) {
    check_physics(*plan.journal, physics, msg);
    check_ranks(*plan.journal, nproc, allow_rank_change_, msg);
  } else if (plan.journal) {
    const Journal& old = *plan.journal;
    // A stopped run with bins to go is refused below, after the repair, with its own message.
    if (old.complete || old.completed_total == 0 || old.completed_total >= old.planned_total)
      check_new_chain(old, physics, chain_start);
  }

  const Recovery rec = recover_run_directory(false);
  for (const std::string& a : rec.actions) msg << "pqmc: " << a << "\n";
  files_ = std::move(result_files);
  bins_before_ = 0;
  continues_ = false;
  j_ = Journal{};
  j_.has_draws = true;  // a new chain counts from its start
  bin_sweeps_ = bin_draws_ = 0;
  log_notes_.clear();
  if (!chain_start.empty()) j_.starts.push_back(chain_start);

  if (rec.journal) {
    const Journal& old = *rec.journal;
    const bool stopped = !old.complete && old.completed_total < old.planned_total;
    const std::string done =
        std::to_string(old.completed_total) + " of its " + bins_text(old.planned_total);
    continues_ = old.confout.present && confin == old.confout;
    if (continues_) {
      j_.starts = old.starts;
      bins_before_ = old.completed_total;
      j_.confout = old.confout;
      // The chain's accuracy goes on from the bins before (none recorded in older journals).
      j_.acc_count = old.acc_count;
      j_.acc_sum = old.acc_sum;
      j_.acc_max = old.acc_max;
      // So do its draws, when the journal counted them.
      j_.has_draws = old.has_draws;
      j_.sweeps = old.sweeps;
      j_.draws = old.draws;
      if (stopped) {
        msg << "pqmc: continuing the run that stopped after " << done << " (" << journal_file
            << "): this run adds " << bins_text(nbin);
        if (old.completed_total + nbin != old.planned_total)
          msg << ", for " << bins_text(old.completed_total + nbin) << " in all";
        msg << "\n";
      } else {
        msg << "pqmc: confin is the configuration after bin " << old.completed_total
            << " recorded in " << journal_file << ": this run continues that chain with "
            << bins_text(nbin) << "\n";
      }
    } else if (stopped && old.completed_total > 0) {
      fail(std::string(journal_file) + ": the run in this directory stopped after " + done +
           ", and confin is not the configuration it stopped with, so this start would not " +
           "continue it. To continue it, run pqmc-resume in this directory, then start pqmc " +
           "again. To start a different run instead, use a fresh directory, or first move this " +
           "run's files (the result files, confout and " + journal_file + ") to another one.");
    } else {
      if (stopped) {
        msg << "pqmc: the previous run in this directory stopped before completing a bin; this "
               "run starts anew\n";
      } else if (!old.complete) {
        msg << "pqmc: the previous run in this directory completed all its "
            << bins_text(old.planned_total) << " but stopped before its end; its results are "
            << "complete\n";
      }
      std::vector<std::string> starts = starts_with_bins(old);
      starts.insert(starts.end(), j_.starts.begin(), j_.starts.end());
      j_.starts = std::move(starts);
      if (holds_bins(old)) {
        log_notes_.push_back(
            "Note: this run starts a new chain; its bins are appended to the result files after "
            "those they hold (the chain recorded in " +
            std::string(journal_file) + " has " + bins_text(old.completed_total) + ")");
        msg << "pqmc: " << log_notes_.back() << "\n";
      }
    }
  }
  // A stabilisation interval or a form of the hopping products other than that of the bins
  // before: allowed, and said.
  if (rec.journal && (continues_ || holds_bins(*rec.journal))) {
    const std::string changed = chain_setting_changes(rec.journal->physics, physics);
    if (!changed.empty()) {
      const bool nwrap = changed.find("nwrap ") != std::string::npos,
                 hop = changed.find("hop ") != std::string::npos;
      const std::string what =
          nwrap && hop ? "the stabilisation interval and the form of the hopping products change"
          : nwrap      ? "the stabilisation interval changes"
                       : "the form of the hopping products changes";
      log_notes_.push_back("Note: " + changed + " against the bins before (" +
                           std::string(journal_file) + "): " + what +
                           " the rounding of the propagation, not the model or its estimators");
      msg << "pqmc: " << log_notes_.back() << "\n";
    }
  }
  j_.complete = false;
  j_.has_accuracy = true;
  j_.ranks = nproc;
  j_.physics = physics;
  j_.completed_total = bins_before_;
  j_.planned_total = bins_before_ + nbin;
}

void RunJournal::count_draws(long long per_sweep, int nsweep, long long start_draws) {
  if (!continues_) j_.draws = start_draws;
  sweeps_before_ = j_.sweeps;
  draws_before_ = j_.draws;
  bin_sweeps_ = nsweep;
  bin_draws_ = per_sweep * nsweep;
}

void RunJournal::record_sizes() {
  // The sizes, with the files' data forced to disk before the journal that records them: first
  // the write-back of every file is started, then each is synced, so that the syncs mostly
  // share one commit of the file system instead of waiting for one each.
  j_.files.clear();
  std::vector<int> fds;
  for (const std::string& name : files_) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    // A result file that does not exist yet is accepted and recorded with size -1, which keeps it
    // distinct from an existing empty file of size 0. Any other failure to open ends the run.
    if (fd < 0 && errno != ENOENT) fail("cannot open result file " + name + errno_text(errno));
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) != 0) {
      // Saved first because close() may change errno.
      const int err = errno;
      ::close(fd);
      fail("cannot read the size of result file " + name + errno_text(err));
    }
    j_.files.push_back(ResultSize{name, fd < 0 ? -1 : static_cast<long long>(st.st_size)});
    // Offset 0 with length 0 covers the file to its end, and this flag starts the writing without
    // waiting for it. The result can be ignored because the fsync below is what the journal relies
    // on.
    if (fd >= 0) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    // Missing files are pushed too, as negative descriptors, so that fds[i] stays matched to
    // files_[i].
    fds.push_back(fd);
  }
  int err = 0;
  std::string failed;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i] < 0) continue;
    // Only the first failure is kept, and the loop goes on so that the remaining descriptors are
    // still closed.
    if (::fsync(fds[i]) != 0 && err == 0) err = errno, failed = files_[i];
    ::close(fds[i]);
  }
  // Failing here, before the callers write journal.tmp, leaves the journal in force unchanged: it
  // does not come to record sizes whose data may not be on disk.
  if (err != 0) fail("cannot sync result file " + failed + errno_text(err));
}

void RunJournal::write(const char* tmp_point, const char* done_point) {
  record_sizes();
  write_synced(journal_tmp_file, format_journal(j_));
  stop_point(tmp_point);
  rename_synced(journal_tmp_file, journal_file);
  stop_point(done_point);
}

void RunJournal::begin() { write("initial journal.tmp written", "initial journal renamed"); }

void RunJournal::bin_done(const FileDigest& config, long long stabilisations, double sum,
                          double max) {
  ++j_.completed_total;
  j_.acc_count += stabilisations;
  j_.acc_sum += sum;
  j_.acc_max = std::max(j_.acc_max, max);
  j_.sweeps += bin_sweeps_;
  j_.draws += bin_draws_;
  j_.confout = config;
  record_sizes();
  write_synced(journal_tmp_file, format_journal(j_));
  stop_point("journal.tmp written");
  rename_synced(confout_tmp_file, confout_file);
  stop_point("confout renamed");
  rename_synced(journal_tmp_file, journal_file);
  stop_point("journal renamed");
}

void RunJournal::run_done() {
  j_.complete = true;
  // The digest is taken from the file itself, because the final confout is written after the last
  // bin_done(). A later start compares its confin with this value. The bin totals stay as they
  // are.
  j_.confout = digest_of_file(confout_file);
  write("final journal.tmp written", "final journal renamed");
}

}  // namespace pqmc
