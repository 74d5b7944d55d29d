// pqmc-resume: a stopped run's directory made ready for its continuation.
#include "checkpoint/resume.hpp"

#include <fstream>
#include <sstream>

#include "checkpoint/recovery.hpp"
#include "checkpoint/run_journal.hpp"
#include "core/dirlock.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/freeformat.hpp"
#include "core/params.hpp"

namespace pqmc {

namespace {

std::string bins_text(int n) { return std::to_string(n) + (n == 1 ? " bin" : " bins"); }

}  // namespace

std::string set_nbin(const std::string& text, int nbin, const std::string& file_name) {
  // Where the reader of the program finds nbin: every field before it read in table order.
  const ParamSpec& nb = param_spec("nbin");
  std::istringstream in(text);
  FreeFormatReader rd(in, file_name);
  for (int rec = 1; rec <= nb.record; ++rec) {
    rd.begin_record("record " + std::to_string(rec));
    for (const ParamSpec& f : param_table) {
      if (f.record != rec || (rec == nb.record && f.position > nb.position)) continue;
      if (f.type == ParamType::integer)
        rd.get_int(f.name);
      else
        rd.get_real(f.name);
    }
    rd.end_record();
  }
  std::string out = text.substr(0, rd.token_offset()) + std::to_string(nbin) +
                    text.substr(rd.token_offset() + rd.token_size());

  // The program's own reader must find the new value there (and the rest of the file as before).
  std::istringstream check(out);
  double found = -1;
  read_param_fields(check, file_name, [&](const ParamSpec& f, double v) {
    if (&f == &nb) found = v;
  });
  if (found != nbin)
    fail(file_name + ": record " + std::to_string(nb.record) + ": nbin could not be rewritten");
  return out;
}

namespace {

// A run stopped after its last bin and before its end: its results and confout are complete, only
// the journal's mark and the run log's closing lines are missing. The journal is marked complete
// as the run's end would have; the closing figures were statistics in the run's memory, so the
// log gets a note instead of numbers.
void complete_run(const Journal& j, bool dry_run, std::ostream& out) {
  const std::string me = "pqmc-resume: ";
  if (!(digest_of_file(confout_file) == j.confout))
    fail(std::string(confout_file) + " is not the configuration " + journal_file +
         " records after bin " + std::to_string(j.completed_total) +
         ": it was changed after the run stopped, so the run cannot be completed with it");
  Journal done = j;
  done.complete = true;
  out << me << (dry_run ? "would mark" : "marked") << " the run complete in " << journal_file
      << ": it stopped after its last bin (" << j.completed_total << " of "
      << bins_text(j.planned_total) << "), before its end; " << confout_file
      << " holds its final configuration\n";
  if (dry_run) return;
  write_file_durably(journal_file, format_journal(done));
  if (file_exists(info_file)) {
    std::ofstream log(info_file, std::ios::app);
    log << " Run completed by pqmc-resume: it stopped after its last bin, before its end; the "
           "end-of-run figures (Max  diff Ph, Dynamics Mean,Max, Accep_J, Accep_U, Tot CPU "
           "time) were held by the stopped run and are not known\n";
    if (!log) out << me << "warning: could not append the note to " << info_file << "\n";
    out << me << "noted in " << info_file << " that its end-of-run figures are not known\n";
  }
}

// The first line of a block of the long-period generator (montecarlo/config.hpp), which no block
// of the default generator holds.
constexpr long long long_rng_first_line = -2147483648LL;

// The configuration the continuation will start from must be of the generator paramC_sets
// chooses, as pqmc checks when it reads it: the first line of rank 0's block.
void check_generator(const Blockc& b) {
  const char* name = file_exists(confout_file) ? confout_file : confout_tmp_file;
  if (!file_exists(name)) return;
  std::istringstream in(read_whole_file(name));
  std::string first;
  if (!std::getline(in, first)) return;
  long long v = 0;
  try {
    v = std::stoll(first);
  } catch (const std::exception&) {
    return;  // not a configuration pqmc wrote: the journal's digest check names it
  }
  const bool long_rng = v == long_rng_first_line;
  if (long_rng == (b.rng == 1)) return;
  const std::string where = std::string(name) + ", line 1: the block of rank 0 holds ";
  fail(where +
       (long_rng ? "the state of the long-period generator (written by a run with rng = 1), but " +
                       std::string(paramc_file) + " does not choose it"
                 : "the seed " + first + " of the default generator (written by a run without " +
                       "rng = 1), but " + paramc_file + " sets rng = 1") +
       ", so pqmc would refuse to continue from it; nothing was changed. " +
       (long_rng ? "Add the line 'rng = 1' after the records of " + std::string(paramc_file)
                 : "Remove the line 'rng = 1' from " + std::string(paramc_file)) +
       " to continue the run.");
}

// A continuation that pqmc would refuse is not prepared: paramC_sets must pass the rules of the
// parameters, keep the physics the journal records (journals of earlier versions record none;
// pqmc notes that), and choose the generator the configuration was written with.
void check_physics(const Journal& j) {
  Blockc b;
  int ntdm = 0;
  std::istringstream in(read_whole_file(paramc_file));
  read_params_into(in, paramc_file, b, ntdm);
  for (const ParamRule& r : param_rules)
    if (!r.ok(b, ntdm))
      fail(std::string(paramc_file) + ": " + r.name + " = " + param_value_text(r.name, b, ntdm) +
           ": " + r.text(b, ntdm) + "; pqmc would refuse it, so nothing was changed");
  check_generator(b);
  if (j.physics.empty()) return;
  const std::string changes = physics_changes(j.physics, physics_params(b, ntdm));
  if (!changes.empty())
    fail(std::string(paramc_file) + " changes the parameters of the run recorded in " +
         journal_file + " (" + changes + "), so pqmc would not continue it; nothing was " +
         "changed. To continue the run, restore those values; to start a new series, use a " +
         "new directory with confout copied as its confin.");
}

}  // namespace

int resume_run(bool dry_run, std::ostream& out, std::ostream& err) {
  const std::string me = "pqmc-resume: ";
  try {
    // One run per directory: a dry run only looks, the real one holds the lock throughout.
    RunDirLock lock;
    std::string holder;
    if (dry_run && run_dir_locked(holder))
      fail(std::string(lock_file) + ": another run is working in this directory" +
           (holder.empty() ? "" : " (" + holder + ")") +
           ", so its files are in motion; look again once it has ended");
    if (!dry_run) lock.acquire("pqmc-resume", err);

    const Recovery plan = recover_run_directory(true);
    if (!plan.journal) refuse_unjournaled_output();
    if (plan.journal && !plan.journal->complete &&
        plan.journal->completed_total < plan.journal->planned_total)
      check_physics(*plan.journal);
    const Recovery rec = dry_run ? plan : recover_run_directory(false);
    for (const std::string& a : rec.actions) out << me << a << "\n";
    if (!rec.journal) {
      err << me << "nothing to resume: there is no " << journal_file << " in this directory (a "
          << "run stopped before its first bin began leaves none: start it again as it was)\n";
      return 1;
    }
    const Journal& j = *rec.journal;
    if (!j.complete && j.completed_total >= j.planned_total && j.completed_total > 0 &&
        j.confout.present) {
      complete_run(j, dry_run, out);
      err << me << "nothing to resume: the run recorded in " << journal_file << " completed all "
          << bins_text(j.planned_total) << " planned\n";
      return 1;
    }
    if (j.complete || j.completed_total >= j.planned_total) {
      err << me << "nothing to resume: the run recorded in " << journal_file << " completed all "
          << bins_text(j.planned_total) << " planned"
          << (j.complete ? "" : " (it stopped after its last bin, before its end)") << "\n";
      return 1;
    }
    const int left = j.planned_total - j.completed_total;
    const std::string would = dry_run ? "would " : "";
    const std::string params = read_whole_file(paramc_file);

    // confin <- confout, checked against the digest the journal recorded for it.
    if (j.confout.present) {
      const std::string conf = read_whole_file(confout_file);
      FileDigest d = FileDigest::empty();
      d.add(conf.data(), conf.size());
      if (!(d == j.confout))
        fail(std::string(confout_file) + " is not the configuration " + journal_file +
             " records after bin " + std::to_string(j.completed_total) +
             ": it was changed after the run stopped, so the run cannot be continued from it");
      if (digest_of_file(confin_file) == j.confout) {
        out << me << confin_file << " already holds the configuration after bin "
            << j.completed_total << "\n";
      } else {
        out << me << (dry_run ? "would copy " : "copied ") << confout_file
            << " (the configuration after bin " << j.completed_total << ") to " << confin_file
            << "\n";
        if (!dry_run) write_file_durably(confin_file, conf);
      }
    }

    // nbin <- the planned bins not yet completed; nothing else of paramC_sets changes.
    const std::string updated = set_nbin(params, left, paramc_file);
    if (updated == params) {
      out << me << paramc_file << " already asks for the " << bins_text(left) << " to go\n";
    } else {
      out << me << would << "set nbin in " << paramc_file << " to " << left << "\n";
      if (!dry_run) write_file_durably(paramc_file, updated);
    }
    out << me << "the run completed " << j.completed_total << " of its "
        << bins_text(j.planned_total) << "; " << (dry_run ? "after this, " : "now ")
        << "start pqmc as before, with " << j.ranks << (j.ranks == 1 ? " rank" : " ranks")
        << ", for the remaining " << bins_text(left) << "\n";
    return 0;
  } catch (const Error& e) {
    err << me << e.what() << "\n";
    return 2;
  }
}

}  // namespace pqmc
