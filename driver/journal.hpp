// The run journal pqmc.journal: after every bin it records the bin count and the size of every
// result file, tied to the confout that holds the chains after that bin, so that a run stopped
// at any moment can be cut back to its last complete bin and resumed bit for bit.
//
// Journal format: text, one "key value" record per line, in this order:
//   pqmc-journal 1                      format version
//   state running|complete              complete only once the run has ended normally
//   ranks P                             ranks of the run (blocks in confout)
//   planned_total N                     bins planned for the chain, over all resumed runs
//   completed_total K                   bins of the chain completed so far
//   confout BYTES HASH | confout none   digest of the confout holding the chains after bin K
//   file NAME BYTES | file NAME absent  one line per result file: its size after bin K
//   end HASH                            digest of every byte above; a torn journal fails it
// HASH is the 64-bit FNV-1a hash of the bytes, in 16 lower-case hexadecimal digits.
//
// A chain is a sequence of runs each starting from the configuration the previous one ended
// with: a run continues the journal's chain exactly when its confin has the digest recorded
// for confout (copying confout to confin, as pqmc-resume does). Its bins then count on from
// completed_total, and planned_total becomes completed_total + nbin; any other start begins a
// new chain with completed_total 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace pqmc {

inline constexpr const char* journal_file = "pqmc.journal";
inline constexpr const char* journal_tmp_file = "pqmc.journal.tmp";

// Size and 64-bit FNV-1a hash of a file's bytes; `present` is false for a missing file.
struct FileDigest {
  bool present = false;
  long long bytes = 0;
  std::uint64_t hash = 0;

  static FileDigest empty();  // a present file of no bytes
  void add(const char* data, std::size_t n);
  bool operator==(const FileDigest&) const = default;
};
FileDigest digest_of_file(const std::string& path);

// Size of a result file after a bin; -1 when the file does not exist.
struct ResultSize {
  std::string name;
  long long bytes = -1;
  bool operator==(const ResultSize&) const = default;
};

struct Journal {
  bool complete = false;
  int ranks = 0;
  int planned_total = 0;
  int completed_total = 0;
  FileDigest confout;
  std::vector<ResultSize> files;
  bool operator==(const Journal&) const = default;
};

std::string format_journal(const Journal& j);
// Reads a journal text; a malformed one throws pqmc::Error naming the file and the line.
Journal parse_journal(const std::string& text, const std::string& file_name);

// Brings the current directory back to the last bin the journal records, before anything else
// touches it: completes a checkpoint a stop interrupted after its journal was written (roll
// forward, so no completed bin is lost), discards one interrupted earlier, and cuts result
// files left longer by a stop inside a bin's output back to the recorded sizes. A directory
// that does not match the journal (a result file shorter than recorded or missing, a result
// file grown after a run that ended normally, an unreadable journal) throws pqmc::Error and
// leaves every file as it was. With dry_run nothing is changed; `actions` says what would be.
struct Recovery {
  std::optional<Journal> journal;    // the journal in force afterwards
  std::vector<std::string> actions;  // one sentence per change, for standard error
};
Recovery recover_run_directory(bool dry_run);

// The journal of a running pqmc, on rank 0.
class RunJournal {
 public:
  // Start-up, after the parameters are read and before any result file is touched: recovery,
  // then whether this run continues the journal's chain (see the top of this file). Refuses
  // (pqmc::Error) to start a run that would not continue a chain stopped with bins to go, since
  // its bins would be appended after a chain left unfinished; pqmc-resume continues it.
  // Messages go to `msg`.
  void start(int nbin, int nproc, std::vector<std::string> result_files, const FileDigest& confin,
             std::ostream& msg);
  int bins_before() const { return bins_before_; }
  int planned_total() const { return j_.planned_total; }
  bool continues_chain() const { return continues_; }

  // Before the first bin: the journal of this run, with the result-file sizes it starts from.
  void begin();
  // After a bin's result files are appended and its checkpoint is in confout.tmp with digest
  // `config`: syncs the result files, writes the journal to pqmc.journal.tmp and syncs it,
  // renames confout.tmp over confout, then the journal over pqmc.journal.
  void bin_done(const FileDigest& config);
  // After the final confout: the journal marked complete.
  void run_done();

 private:
  void write(const char* tmp_point, const char* done_point);
  void record_sizes();

  Journal j_;
  std::vector<std::string> files_;
  int bins_before_ = 0;
  bool continues_ = false;
};

// pqmc-resume in the current directory: recovery as at start-up, then confout copied to confin
// and nbin of paramC_sets set to the planned bins not yet completed. Returns the exit status:
// 0 when pqmc can be started to continue, 1 when there is nothing to resume, 2 on an error.
int resume_run(bool dry_run, std::ostream& out, std::ostream& err);
// paramC_sets text with field 1 of record 2 (nbin) replaced by `nbin`; every other byte stays.
std::string set_nbin(const std::string& text, int nbin, const std::string& file_name);

// Text file written in full and synced under a temporary name (not renamed).
void write_synced(const std::string& path, const std::string& text);
// Renames and syncs the directory, so that the rename itself survives a crash.
void rename_synced(const std::string& from, const std::string& to);
void sync_directory(const std::string& dir);

// Test hook, null in the program: called on rank 0 at every point where a stop must leave the
// directory recoverable (after each result-file append, between the steps of a checkpoint),
// with the name of the point. The restart tests stop the process there.
extern void (*stop_hook)(const char* point);
inline void stop_point(const char* point) {
  if (stop_hook) stop_hook(point);
}

}  // namespace pqmc
