// Recovery of a stopped run's directory from its journal.
#include "checkpoint/recovery.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/error.hpp"
#include "core/files.hpp"

namespace pqmc {

namespace {

// Repairs the current directory from its journal after a stop, and lists leftover output where no
// journal exists. Recovery first reads everything and decides: which journal is in force, whether
// a half-finished checkpoint can be completed, and which result files are too long. Mismatches are
// reported during that stage, before the first rename, removal or cut. A dry run takes the same
// decisions and raises the same mismatch errors, but skips the changes and words its actions as
// 'would'.
std::string errno_text(int err) { return std::string(" (") + std::strerror(err) + ")"; }

}  // namespace

Recovery recover_run_directory(bool dry_run) {
  Recovery rec;
  const std::string would = dry_run ? "would " : "";

  // 1. An interrupted checkpoint. Its journal is written (and synced) only after confout.tmp
  // is complete, so a journal.tmp that is whole and names confout.tmp (or confout, when the
  // stop came after the first rename) marks a bin that is complete on disk: roll it forward.
  const bool have_jtmp = file_exists(journal_tmp_file);
  // Both flags describe the directory before any change, and the later steps rely on them rather
  // than looking again.
  const bool have_ctmp = file_exists(confout_tmp_file);
  std::optional<Journal> pending;
  if (have_jtmp) {
    try {
      pending = parse_journal(read_whole_file(journal_tmp_file), journal_tmp_file);
    } catch (const Error&) {
      pending.reset();  // torn: the stop came while it was written
    }
  }
  bool forward_config = false, forward_journal = false;
  if (pending) {
    // The digest decides which stage the stop reached. If confout.tmp matches, neither rename has
    // happened and both are due; if confout itself matches, the first rename was done and only the
    // journal's is left. If neither matches, the temporary files are discarded in step 3.
    if (have_ctmp && pending->confout == digest_of_file(confout_tmp_file))
      forward_config = forward_journal = true;
    else if (pending->confout == digest_of_file(confout_file))
      forward_journal = true;
  }

  // 2. The journal in force, and the result files checked against it before anything changes.
  if (forward_journal) {
    rec.journal = pending;
  } else if (file_exists(journal_file)) {
    // Unlike the temporary journal, a malformed journal in force is not caught here: the error
    // reaches the caller while the directory is still unchanged.
    rec.journal = parse_journal(read_whole_file(journal_file), journal_file);
  }
  std::vector<ResultSize> cut;
  if (rec.journal) {
    const Journal& j = *rec.journal;
    const std::string after = "after bin " + std::to_string(j.completed_total);
    for (const ResultSize& f : j.files) {
      const long long now = file_size(f.name, false);
      if (now == f.bytes) continue;
      // With 1200 bytes recorded, a file of 900 has lost data and stops the recovery, while one of
      // 1500 goes on to be cut to 1200. A missing file has a negative size and so fails here too,
      // unless it was recorded as absent, when the sizes are equal.
      if (now < f.bytes)
        fail(std::string(journal_file) + ": result file " + f.name + " " +
             (now < 0 ? "is missing" : "holds " + std::to_string(now) + " bytes") + ", but the " +
             "journal records " + std::to_string(f.bytes) + " bytes " + after +
             ": this directory does not match its journal. Restore the file, or move the run's " +
             "files (the result files, confout and " + journal_file + ") to another directory " +
             "and start afresh.");
      if (j.complete)
        fail(std::string(journal_file) + ": result file " + f.name + " has grown to " +
             std::to_string(now) + " bytes since the run recorded there ended normally with " +
             std::to_string(f.bytes) +
             " bytes: pqmc did not write the extra lines, so they "
             "are left alone. Move them away, or start in a fresh directory.");
      // The entry carries the recorded size, which is the target of the cut, not the present one.
      cut.push_back(ResultSize{f.name, f.bytes});
    }
  }

  // 3. The changes, in an order that a stop during them repeats harmlessly.
  if (forward_journal) {
    std::string what = forward_config ? confout_tmp_file + std::string(" to ") + confout_file +
                                            " and " + journal_tmp_file + " to " + journal_file
                                      : journal_tmp_file + std::string(" to ") + journal_file;
    rec.actions.push_back((dry_run ? "would complete" : "completed") +
                          std::string(" the checkpoint of bin ") +
                          std::to_string(pending->completed_total) +
                          " that a stop interrupted (renaming " + what + ")");
    if (!dry_run) {
      // The configuration must be renamed before the journal. A stop between the two leaves
      // journal.tmp matching confout, which the next recovery completes. In the reverse order
      // journal.tmp would be gone, and the next recovery would discard the confout.tmp that the
      // new journal names.
      if (forward_config) rename_synced(confout_tmp_file, confout_file);
      rename_synced(journal_tmp_file, journal_file);
    }
  } else if (have_jtmp || have_ctmp) {
    std::string what = have_jtmp && have_ctmp
                           ? confout_tmp_file + std::string(" and ") + journal_tmp_file
                       : have_jtmp ? journal_tmp_file
                                   : confout_tmp_file;
    rec.actions.push_back((dry_run ? "would discard" : "discarded") +
                          std::string(" the unfinished checkpoint of a stopped bin (") + what +
                          ")");
    if (!dry_run) {
      remove_file(journal_tmp_file);
      remove_file(confout_tmp_file);
    }
  }
  // Here confout already matches the journal rolled forward, so a confout.tmp with another digest
  // belongs to no checkpoint in force.
  if (forward_journal && have_ctmp && !forward_config && !dry_run) remove_file(confout_tmp_file);

  if (!cut.empty()) {
    std::string names;
    for (const ResultSize& f : cut) names += (names.empty() ? "" : ", ") + f.name;
    rec.actions.push_back(would + "cut " + std::to_string(cut.size()) + " result file" +
                          (cut.size() == 1 ? "" : "s") +
                          " back to the sizes pqmc.journal records after bin " +
                          std::to_string(rec.journal->completed_total) +
                          ", removing the partial output of a bin the stop interrupted: " + names);
    if (!dry_run) {
      // A stop within this loop does no harm: files already cut have their recorded size, so the
      // next recovery passes over them and cuts the rest.
      for (const ResultSize& f : cut) {
        // Recorded as absent but present now: the file was created after the recorded bin, so it
        // is removed rather than cut to zero bytes.
        if (f.bytes < 0) {
          remove_file(f.name);
          continue;
        }
        if (::truncate(f.name.c_str(), static_cast<off_t>(f.bytes)) != 0)
          fail("cannot cut " + f.name + " back to " + std::to_string(f.bytes) + " bytes" +
               errno_text(errno));
        file_size(f.name, true);
      }
      sync_directory(".");
    }
  }
  return rec;
}

std::vector<std::string> unjournaled_output() {
  std::vector<std::string> found;
  // Testing for more than zero leaves out both empty files and missing ones, whose size is
  // negative.
  for (const ResultFile& f : result_file_table)
    if (file_size(f.name, false) > 0) found.emplace_back(f.name);
  if (file_size(confout_file, false) > 0) found.emplace_back(confout_file);
  return found;
}

std::string file_list_text(const std::vector<std::string>& names) {
  // Four names are listed in full; with five, the first four are followed by ', ... (5 files in
  // all)', where the count includes the names shown.
  constexpr std::size_t shown = 4;
  std::string s;
  for (std::size_t i = 0; i < names.size() && i < shown; ++i) s += (i ? ", " : "") + names[i];
  if (names.size() > shown)
    s += ", ... (" + std::to_string(names.size()) + " files in all)";
  return s;
}

}  // namespace pqmc
