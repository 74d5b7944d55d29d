// The run journal: its text format, the recovery of a stopped run's directory, the per-bin
// journal of a running pqmc, and pqmc-resume.
#include "driver/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "driver/error.hpp"
#include "driver/freeformat.hpp"
#include "montecarlo/config.hpp"

namespace pqmc {

void (*stop_hook)(const char* point) = nullptr;

namespace {

// Journals on disk carry hashes made with these two constants; changing either would make their
// end lines fail the check in parse_journal.
constexpr std::uint64_t fnv_offset = 14695981039346656037ull;
constexpr std::uint64_t fnv_prime = 1099511628211ull;
constexpr const char* paramc_file = "paramC_sets";

std::string errno_text(int err) { return std::string(" (") + std::strerror(err) + ")"; }

// Zero padding gives 16 digits for every value, the exact length parse_hex demands; the 17th byte
// holds the terminator.
std::string hex(std::uint64_t h) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, h);
  return buf;
}

std::uint64_t fnv(const std::string& s) {
  FileDigest d = FileDigest::empty();
  d.add(s.data(), s.size());
  return d.hash;
}

// Any failure of stat counts as absence, not only a missing file.
bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Size of a file, -1 when missing; with `sync` its data is also forced to disk.
long long file_size(const std::string& path, bool sync) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is an answer here, not an error: -1 is also how a journal stores "absent", so
    // the two compare equal in the recovery.
    if (errno == ENOENT) return -1;
    fail("cannot open " + path + errno_text(errno));
  }
  struct stat st;
  // errno is saved before close can overwrite it. A failed fstat skips the fsync.
  const int err = ::fstat(fd, &st) != 0 ? errno : (sync && ::fsync(fd) != 0) ? errno : 0;
  ::close(fd);
  if (err != 0)
    fail("cannot " + std::string(sync ? "sync " : "read the size of ") + path + errno_text(err));
  return static_cast<long long>(st.st_size);
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot open " + path + errno_text(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file sets no bad bit on the input stream, so it yields an empty string rather than an
  // error.
  if (in.bad()) fail("cannot read " + path);
  return ss.str();
}

// A file that is already gone counts as removed, so a recovery that was itself stopped can be run
// again.
void remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    fail("cannot remove " + path + errno_text(errno));
}

std::string bins_text(int n) { return std::to_string(n) + (n == 1 ? " bin" : " bins"); }

// The text of a journal up to (without) its end line.
std::string journal_body(const Journal& j) {
  // The end line's hash covers these bytes exactly. Any change of format here must be matched in
  // parse_journal, which rebuilds the same text line by line.
  std::string s = "pqmc-journal 1\n";
  s += std::string("state ") + (j.complete ? "complete" : "running") + "\n";
  s += "ranks " + std::to_string(j.ranks) + "\n";
  s += "planned_total " + std::to_string(j.planned_total) + "\n";
  s += "completed_total " + std::to_string(j.completed_total) + "\n";
  if (j.confout.present)
    s += "confout " + std::to_string(j.confout.bytes) + " " + hex(j.confout.hash) + "\n";
  else
    s += "confout none\n";
  // The parser splits records at blanks and expects three fields here, so a file name must not
  // contain any. A negative size is written as the word "absent", since parse_ll accepts digits
  // only.
  for (const ResultSize& f : j.files)
    s += "file " + f.name + " " + (f.bytes < 0 ? std::string("absent") : std::to_string(f.bytes)) +
         "\n";
  return s;
}

bool parse_ll(const std::string& t, long long& v) {
  // Eighteen digits always fit a long long, so stoll below cannot go out of range. Signs and
  // blanks fail the digit test.
  if (t.empty() || t.size() > 18) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  v = std::stoll(t);
  return true;
}

bool parse_hex(const std::string& t, std::uint64_t& v) {
  // Exactly 16 lower-case digits, as hex() writes them: they fill 64 bits, so the accumulation
  // below cannot overflow.
  if (t.size() != 16) return false;
  v = 0;
  for (char c : t) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  return true;
}

}  // namespace

// The digest of a file that exists with zero bytes. It differs from a default FileDigest, which
// stands for no file at all.
FileDigest FileDigest::empty() { return FileDigest{true, 0, fnv_offset}; }

// Continues from the stored hash and byte count, so feeding a file in pieces gives the same digest
// as feeding it at once. This is the FNV-1a order: the byte is mixed in first, then the
// multiplication.
void FileDigest::add(const char* data, std::size_t n) {
  std::uint64_t h = hash;
  for (std::size_t i = 0; i < n; ++i) {
    // Without the cast, a byte of 0x80 or above could be sign-extended where char is signed and
    // change the upper bits of the hash as well.
    h ^= static_cast<unsigned char>(data[i]);
    h *= fnv_prime;
  }
  hash = h;
  bytes += static_cast<long long>(n);
}

// Reads the file in blocks of 65536 bytes, so its size does not matter for memory. A missing file
// returns the default digest, which equals what parse_journal stores for "confout none"; the
// recovery relies on that for a new run's first journal.
FileDigest digest_of_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return FileDigest{};
    fail("cannot open " + path + errno_text(errno));
  }
  FileDigest d = FileDigest::empty();
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal has delivered nothing; the same block is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      fail("cannot read " + path + errno_text(err));
    }
    if (n == 0) break;
    d.add(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return d;
}

std::string format_journal(const Journal& j) {
  const std::string body = journal_body(j);
  return body + "end " + hex(fnv(body)) + "\n";
}

// Checks the form line by line and collects the text in body, so that the end line can be compared
// with a hash of all that stands before it. A journal cut short either lacks that line or fails
// the comparison. The order of the records after the first line is free, but each kind except
// "file" must occur.
Journal parse_journal(const std::string& text, const std::string& file_name) {
  Journal j;
  std::istringstream in(text);
  std::string line, body;
  int no = 0;
  bool ended = false, have_state = false, have_ranks = false, have_planned = false,
       have_done = false, have_confout = false;
  auto bad = [&](const std::string& what) -> void {
    fail(file_name + ", line " + std::to_string(no) + ": " + what);
  };
  while (std::getline(in, line)) {
    ++no;
    if (ended) bad("text after the end line");
    std::istringstream ls(line);
    std::vector<std::string> f;
    for (std::string t; ls >> t;) f.push_back(t);
    if (no == 1) {
      if (f != std::vector<std::string>{"pqmc-journal", "1"})
        bad("not a pqmc journal of format 1 (first line 'pqmc-journal 1' expected)");
    } else if (f.empty()) {
      bad("empty line");
    } else if (f[0] == "end") {
      std::uint64_t h = 0;
      if (f.size() != 2 || !parse_hex(f[1], h)) bad("malformed end line");
      // At this point body holds only the lines before this one, which is the text format_journal
      // hashed.
      if (h != fnv(body)) bad("the end line's hash does not match the text above (torn journal)");
      ended = true;
      // Skips the append at the foot of the loop, so the end line never becomes part of the hashed
      // text.
      continue;
    } else {
      long long v = 0;
      const std::string& key = f[0];
      // Parses field i into v and caps it at the largest 32-bit int, which makes the casts to int
      // below lossless.
      auto number = [&](std::size_t i) {
        if (f.size() <= i || !parse_ll(f[i], v) || v > 2147483647LL)
          bad("field '" + key + "': a non-negative integer expected");
        return v;
      };
      if (key == "state" && f.size() == 2 && (f[1] == "running" || f[1] == "complete")) {
        j.complete = f[1] == "complete";
        have_state = true;
      } else if (key == "ranks" && f.size() == 2) {
        j.ranks = static_cast<int>(number(1));
        have_ranks = true;
      } else if (key == "planned_total" && f.size() == 2) {
        j.planned_total = static_cast<int>(number(1));
        have_planned = true;
      } else if (key == "completed_total" && f.size() == 2) {
        j.completed_total = static_cast<int>(number(1));
        have_done = true;
      } else if (key == "confout" && f.size() == 2 && f[1] == "none") {
        j.confout = FileDigest{};
        have_confout = true;
      } else if (key == "confout" && f.size() == 3) {
        // The size goes through v and is stored only after both fields have parsed.
        if (!parse_ll(f[1], v) || !parse_hex(f[2], j.confout.hash))
          bad("field 'confout': a size and a 16-digit hexadecimal hash expected");
        j.confout.present = true;
        j.confout.bytes = v;
        have_confout = true;
      } else if (key == "file" && f.size() == 3) {
        // Starts as absent (-1); a size replaces it only when the record gives one.
        ResultSize r{f[1], -1};
        if (f[2] != "absent") {
          if (!parse_ll(f[2], v)) bad("field 'file " + f[1] + "': a size or 'absent' expected");
          r.bytes = v;
        }
        j.files.push_back(r);
      } else {
        bad("unexpected record '" + line + "'");
      }
    }
    // getline dropped the newline; it is put back so that the bytes match those the writer hashed.
    body += line + "\n";
  }
  if (!ended) fail(file_name + ": no end line (torn journal)");
  // The hash proves only that the text is as written, not that it holds every record, hence this
  // separate test.
  if (!(have_state && have_ranks && have_planned && have_done && have_confout))
    fail(file_name +
         ": one of the records state, ranks, planned_total, completed_total, "
         "confout is missing");
  return j;
}

// Returns only once the data has reached fsync and close without error. On failure the partial
// file is removed, so callers use it for temporary names that are renamed over the real file
// afterwards.
void write_synced(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create " + path + errno_text(errno));
  const char* p = text.data();
  std::size_t left = text.size();
  int err = 0;
  while (left > 0 && err == 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // An interrupted write is simply repeated; any other error ends the loop through its
      // condition.
      if (errno != EINTR) err = errno;
      continue;
    }
    // write may take fewer bytes than asked: with 100 left and 60 written, the next turn offers
    // the last 40.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The first error is the one reported; a failing close counts only if nothing failed before it.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    fail("cannot write " + path + errno_text(err));
  }
}

void sync_directory(const std::string& dir) {
  // A directory that cannot be synced (some network file systems) is not an error.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The rename replaces the target in one step, so a reader finds the old or the new file, not a
// mixture. The sync covers the current directory only, so both names must lie in it.
void rename_synced(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0)
    fail("cannot rename " + from + " to " + to + errno_text(errno));
  sync_directory(".");
}

// Brings the directory back to the state after the last bin that is whole on disk. It first
// decides which journal counts, then checks every result file against it, and only then changes
// anything, so a refusal leaves the directory untouched. With dry_run the same decisions are made
// and reported in rec.actions, but nothing is renamed, cut or removed.
Recovery recover_run_directory(bool dry_run) {
  Recovery rec;
  const std::string would = dry_run ? "would " : "";

  // 1. An interrupted checkpoint. Its journal is written (and synced) only after confout.tmp
  // is complete, so a journal.tmp that is whole and names confout.tmp (or confout, when the
  // stop came after the first rename) marks a bin that is complete on disk: roll it forward.
  const bool have_jtmp = file_exists(journal_tmp_file);
  const bool have_ctmp = file_exists(confout_tmp_file);
  std::optional<Journal> pending;
  if (have_jtmp) {
    try {
      pending = parse_journal(read_whole(journal_tmp_file), journal_tmp_file);
    } catch (const Error&) {
      pending.reset();  // torn: the stop came while it was written
    }
  }
  bool forward_config = false, forward_journal = false;
  if (pending) {
    // The first match means that neither rename has happened, the second that only the journal's
    // is left. The second also covers the journals of begin and run_done, which involve no
    // confout.tmp: a new run's "confout none" equals the digest of a missing confout.
    if (have_ctmp && pending->confout == digest_of_file(confout_tmp_file))
      forward_config = forward_journal = true;
    else if (pending->confout == digest_of_file(confout_file))
      forward_journal = true;
  }

  // 2. The journal in force, and the result files checked against it before anything changes.
  if (forward_journal) {
    // The pending journal already records the result sizes of the bin it completes. Checking
    // against the older journal would cut that bin's output away.
    rec.journal = pending;
  } else if (file_exists(journal_file)) {
    // Unlike a torn journal.tmp, a damaged journal in force is not caught here: the error stops
    // the recovery.
    rec.journal = parse_journal(read_whole(journal_file), journal_file);
  }
  std::vector<ResultSize> cut;
  if (rec.journal) {
    const Journal& j = *rec.journal;
    const std::string after = "after bin " + std::to_string(j.completed_total);
    for (const ResultSize& f : j.files) {
      const long long now = file_size(f.name, false);
      // With -1 for a missing file on both sides, a file recorded as absent and still absent
      // passes. Recorded 1200 bytes and found 1500: cut back to 1200. Found 900: refused below,
      // since lost output cannot be rebuilt.
      if (now == f.bytes) continue;
      if (now < f.bytes)
        fail(std::string(journal_file) + ": result file " + f.name + " " +
             (now < 0 ? "is missing" : "holds " + std::to_string(now) + " bytes") + ", but the " +
             "journal records " + std::to_string(f.bytes) + " bytes " + after +
             ": this directory does not match its journal. Restore the file, or remove " +
             journal_file + " to start without it.");
      // After a normal end no bin can have been interrupted, so growth is not partial output and
      // must not be cut.
      if (j.complete)
        fail(std::string(journal_file) + ": result file " + f.name + " has grown to " +
             std::to_string(now) + " bytes since the run recorded there ended normally with " +
             std::to_string(f.bytes) +
             " bytes: pqmc did not write the extra lines, so they "
             "are left alone. Move them away, or remove " +
             journal_file + " to start without the journal.");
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
      // confout goes first. If a stop falls between the two renames, journal.tmp is still there
      // and now matches confout, so the next recovery takes the journal-only branch and finishes
      // the job.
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
      // Both names are tried although one may not exist; remove_file accepts that.
      remove_file(journal_tmp_file);
      remove_file(confout_tmp_file);
    }
  }
  // Here confout itself matches the pending journal, so this confout.tmp belongs to no recorded
  // bin. It is dropped without an entry in rec.actions.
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
      for (const ResultSize& f : cut) {
        // The interrupted bin created this file. Removing it, rather than leaving it empty,
        // restores the recorded state, and -1 would be no valid length for truncate.
        if (f.bytes < 0) {
          remove_file(f.name);
          continue;
        }
        if (::truncate(f.name.c_str(), static_cast<off_t>(f.bytes)) != 0)
          fail("cannot cut " + f.name + " back to " + std::to_string(f.bytes) + " bytes" +
               errno_text(errno));
        // Called for its fsync; the returned size is not needed.
        file_size(f.name, true);
      }
      sync_directory(".");
    }
  }
  return rec;
}

// Recovers the directory, then decides from the digest of confin whether this run continues the
// recorded chain, and sets the counts in j_ accordingly. It writes no journal itself: begin() does
// that, so start must come first. Messages go to msg, and a start that would append a different
// chain to a stopped run's bins is refused.
void RunJournal::start(int nbin, int nproc, std::vector<std::string> result_files,
                       const FileDigest& confin, std::ostream& msg) {
  const Recovery rec = recover_run_directory(false);
  for (const std::string& a : rec.actions) msg << "pqmc: " << a << "\n";
  files_ = std::move(result_files);
  bins_before_ = 0;
  continues_ = false;
  // Clears what an earlier journal left, so confout stays "none" unless the continuing branch
  // below fills it in.
  j_ = Journal{};

  if (rec.journal) {
    const Journal& old = *rec.journal;
    // Stopped with bins still to do: 6 of 10 completed counts, while 10 of 10 without the
    // "complete" mark does not, because only the end of that run is missing.
    const bool stopped = !old.complete && old.completed_total < old.planned_total;
    const std::string done =
        std::to_string(old.completed_total) + " of its " + bins_text(old.planned_total);
    // Presence is tested first, because two absent digests would compare equal and pass for a
    // continuation.
    continues_ = old.confout.present && confin == old.confout;
    if (continues_) {
      bins_before_ = old.completed_total;
      j_.confout = old.confout;
      if (stopped) {
        msg << "pqmc: continuing the run that stopped after " << done << " (" << journal_file
            << "): this run adds " << bins_text(nbin);
        // The total is spelled out only when it departs from the plan: after 6 of 10 bins, nbin =
        // 4 adds nothing to the message, while nbin = 10 adds "for 16 bins in all".
        if (old.completed_total + nbin != old.planned_total)
          msg << ", for " << bins_text(old.completed_total + nbin) << " in all";
        msg << "\n";
      } else {
        msg << "pqmc: confin is the configuration after bin " << old.completed_total
            << " recorded in " << journal_file << ": this run continues that chain with "
            << bins_text(nbin) << "\n";
      }
      // Only a warning; the run goes ahead with its own rank count, which is stored below.
      if (old.ranks != nproc)
        msg << "pqmc: warning: that run had " << old.ranks << " ranks and this one has " << nproc
            << ": the chains do not continue as they were\n";
    } else if (stopped && old.completed_total > 0) {
      fail(std::string(journal_file) + ": the run in this directory stopped after " + done +
           ", and confin is not the configuration it stopped with, so this start would not " +
           "continue it. To continue it, run pqmc-resume in this directory, then start pqmc " +
           "again. To start a different run that appends its bins after those anyway, remove " +
           journal_file + " first.");
    } else if (stopped) {
      // No completed bin is on record, so there are no earlier bins of the stopped run for this
      // one to be mixed with.
      msg << "pqmc: the previous run in this directory stopped before completing a bin; this "
             "run starts anew\n";
    } else if (!old.complete) {
      msg << "pqmc: the previous run in this directory completed all its "
          << bins_text(old.planned_total) << " but stopped before its end; its results are "
          << "complete\n";
    }
  }
  j_.complete = false;
  j_.ranks = nproc;
  j_.completed_total = bins_before_;
  // Counts run on over continuations: 6 bins before and nbin = 4 give completed_total 6 and
  // planned_total 10. For a new run bins_before_ is 0.
  j_.planned_total = bins_before_ + nbin;
}

void RunJournal::record_sizes() {
  // The sizes, with the files' data forced to disk before the journal that records them: first
  // the write-back of every file is started, then each is synced, so that the syncs mostly
  // share one commit of the file system instead of waiting for one each.
  j_.files.clear();
  // Kept parallel to files_, with -1 for a missing file, so that index i names the same file in
  // the second loop.
  std::vector<int> fds;
  for (const std::string& name : files_) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    // A result file that does not exist yet is fine and is recorded as absent; any other failure
    // to open is fatal.
    if (fd < 0 && errno != ENOENT) fail("cannot open result file " + name + errno_text(errno));
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      fail("cannot read the size of result file " + name + errno_text(err));
    }
    j_.files.push_back(ResultSize{name, fd < 0 ? -1 : static_cast<long long>(st.st_size)});
    // A length of 0 means up to the end of the file. The call only starts the write-back and its
    // result is ignored; the guarantee comes from the fsync below.
    if (fd >= 0) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    fds.push_back(fd);
  }
  int err = 0;
  std::string failed;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i] < 0) continue;
    // Only the first failure is kept, and the loop goes on so that every descriptor gets closed
    // before the error is raised.
    if (::fsync(fds[i]) != 0 && err == 0) err = errno, failed = files_[i];
    ::close(fds[i]);
  }
  if (err != 0) fail("cannot sync result file " + failed + errno_text(err));
}

// Replaces the journal when no confout.tmp is waiting; bin_done has its own sequence because it
// renames two files. The sizes are taken and synced first, so the journal never promises result
// data that is not yet on disk.
void RunJournal::write(const char* tmp_point, const char* done_point) {
  record_sizes();
  write_synced(journal_tmp_file, format_journal(j_));
  stop_point(tmp_point);
  rename_synced(journal_tmp_file, journal_file);
  stop_point(done_point);
}

// Records the result files as they stand before the first bin. Without this, a stop during that
// bin would leave no sizes to cut its partial output back to.
void RunJournal::begin() { write("initial journal.tmp written", "initial journal renamed"); }

// Needs confout.tmp to be complete already, with config as its digest. Until journal.tmp is whole,
// a stop falls back to the previous bin; from then on the recovery completes this one. So the
// steps must keep their order: result data, journal.tmp, confout, journal.
void RunJournal::bin_done(const FileDigest& config) {
  ++j_.completed_total;
  j_.confout = config;
  record_sizes();
  write_synced(journal_tmp_file, format_journal(j_));
  stop_point("journal.tmp written");
  // Renaming the journal first would put one in force whose confout is not yet in place, and the
  // recovery would no longer find a journal.tmp to finish from.
  rename_synced(confout_tmp_file, confout_file);
  stop_point("confout renamed");
  rename_synced(journal_tmp_file, journal_file);
  stop_point("journal renamed");
}

// Call it after the final confout is written: the digest is read back from that file, as no caller
// supplies it. The "complete" mark makes a later recovery refuse grown result files instead of
// cutting them.
void RunJournal::run_done() {
  j_.complete = true;
  j_.confout = digest_of_file(confout_file);
  write("final journal.tmp written", "final journal renamed");
}

// Returns the text with only the nbin token replaced; comments, spacing and all other values keep
// their bytes. It finds the token by position, as the ninth field of the file and the first of
// record 2, and then has the result read once more by FreeFormatReader.
std::string set_nbin(const std::string& text, int nbin, const std::string& file_name) {
  // The lines of the text as byte ranges, split as the free-format reader splits them.
  std::vector<std::pair<std::size_t, std::size_t>> lines;
  // Each range leaves out its newline. Text that ends in a newline gets a last, empty range, and
  // text without one still has its last line listed.
  for (std::size_t b = 0;;) {
    std::size_t e = text.find('\n', b);
    if (e == std::string::npos) e = text.size();
    lines.emplace_back(b, e);
    if (e == text.size()) break;
    b = e + 1;
  }
  // Its tokens, with their offsets: a record starts on a fresh line, its fields may run over
  // several lines, and the rest of the line after its last field is ignored.
  auto sep = [](char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r'; };
  std::size_t li = 0, pos = 0;
  // Moves on from the line where the last token was found, which skips whatever follows that token
  // there. Past the last line, pos is the end of the text and the next token call reports the
  // missing field.
  auto begin_record = [&](bool first) {
    li = first ? 0 : li + 1;
    pos = li < lines.size() ? lines[li].first : text.size();
  };
  // Gives the offset of the next token in start and its length as the result, crossing to later
  // lines when the current one has no more. li stays on the token's line, which the error message
  // for nbin uses.
  auto token = [&](const char* rec, const char* field, std::size_t& start) {
    for (;;) {
      if (li >= lines.size())
        fail(file_name + ": " + rec + ": field " + field + " missing (end of file)");
      const std::size_t le = lines[li].second;
      while (pos < le && sep(text[pos])) ++pos;
      if (pos < le) break;
      if (++li < lines.size()) pos = lines[li].first;
    }
    start = pos;
    while (pos < lines[li].second && !sep(text[pos])) ++pos;
    return pos - start;
  };
  static const char* rec1[] = {"beta", "ltrot", "ltrot_quench", "nwrap",
                               "rt1",  "rhub1", "rhub2",        "rj"};
  std::size_t start = 0;
  begin_record(true);
  // The eight values are not looked at; reading them only moves the position to the end of record
  // 1, over however many lines it spans.
  for (const char* f : rec1) token("record 1", f, start);
  begin_record(false);
  const std::size_t len = token("record 2", "nbin", start);
  const std::string tok = text.substr(start, len);
  int old = 0;
  // The old value serves only as a check that an integer stands where nbin is expected.
  if (!parse_int(tok, old))
    fail(file_name + ": record 2, line " + std::to_string(li + 1) + ": field nbin: '" + tok +
         "' is not an integer");
  // If record 2 begins "20 100" and nbin is 4, the result has "4 100" there. The new number may be
  // shorter or longer, as the text is joined anew around it.
  std::string out = text.substr(0, start) + std::to_string(nbin) + text.substr(start + len);

  // The program's own reader must find the new value there.
  std::istringstream check(out);
  FreeFormatReader rd(check, file_name);
  rd.begin_record("record 1");
  // get_real is used for the integer fields of record 1 too, since they are only passed over here.
  for (const char* f : rec1) rd.get_real(f);
  rd.end_record();
  rd.begin_record("record 2");
  if (rd.get_int("nbin") != nbin) fail(file_name + ": record 2: nbin could not be rewritten");
  return out;
}

// Prepares a stopped run for its restart: recovery, then confin, then nbin. Returns 0 when the
// directory is ready, 1 when there is nothing to resume and 2 on an error. Each step first checks
// whether its work is already done, so the command can be repeated after an interruption. The
// journal's counts are not changed; the next pqmc start reads them.
int resume_run(bool dry_run, std::ostream& out, std::ostream& err) {
  const std::string me = "pqmc-resume: ";
  try {
    const Recovery rec = recover_run_directory(dry_run);
    for (const std::string& a : rec.actions) out << me << a << "\n";
    if (!rec.journal) {
      err << me << "nothing to resume: there is no " << journal_file << " in this directory (a "
          << "run stopped before its first bin began leaves none: start it again as it was)\n";
      return 1;
    }
    const Journal& j = *rec.journal;
    if (j.complete || j.completed_total >= j.planned_total) {
      err << me << "nothing to resume: the run recorded in " << journal_file << " completed all "
          << bins_text(j.planned_total) << " planned"
          << (j.complete ? "" : " (it stopped after its last bin, before its end)") << "\n";
      return 1;
    }
    // At least 1 after the test above. With 6 of 10 bins done it is 4, and RunJournal::start then
    // arrives at the planned total of 10 again.
    const int left = j.planned_total - j.completed_total;
    const std::string would = dry_run ? "would " : "";

    // confin <- confout, checked against the digest the journal recorded for it.
    if (j.confout.present) {
      // Read once into memory, so that the bytes checked against the journal are the very bytes
      // written to confin.
      const std::string conf = read_whole(confout_file);
      FileDigest d = FileDigest::empty();
      d.add(conf.data(), conf.size());
      if (!(d == j.confout))
        fail(std::string(confout_file) + " is not the configuration " + journal_file +
             " records after bin " + std::to_string(j.completed_total) +
             ": it was changed after the run stopped, so the run cannot be continued from it");
      // Met when the command is run a second time, or when confin was already copied by hand.
      if (digest_of_file(confin_file) == j.confout) {
        out << me << confin_file << " already holds the configuration after bin "
            << j.completed_total << "\n";
      } else {
        out << me << (dry_run ? "would copy " : "copied ") << confout_file
            << " (the configuration after bin " << j.completed_total << ") to " << confin_file
            << "\n";
        if (!dry_run) {
          const std::string tmp = std::string(confin_file) + ".tmp";
          // Written under a temporary name first, so a stop here leaves the old confin whole
          // instead of a half-copied one.
          write_synced(tmp, conf);
          rename_synced(tmp, confin_file);
        }
      }
    }

    // nbin <- the planned bins not yet completed; nothing else of paramC_sets changes.
    const std::string params = read_whole(paramc_file);
    const std::string updated = set_nbin(params, left, paramc_file);
    if (updated == params) {
      out << me << paramc_file << " already asks for the " << bins_text(left) << " to go\n";
    } else {
      out << me << would << "set nbin in " << paramc_file << " to " << left << "\n";
      if (!dry_run) {
        // The same temporary-file route as for confin, since this replaces the user's own
        // parameter file.
        const std::string tmp = std::string(paramc_file) + ".tmp";
        write_synced(tmp, updated);
        rename_synced(tmp, paramc_file);
      }
    }
    out << me << "the run completed " << j.completed_total << " of its "
        << bins_text(j.planned_total) << "; " << (dry_run ? "after this, " : "now ")
        << "start pqmc as before, with " << j.ranks << (j.ranks == 1 ? " rank" : " ranks")
        << ", for the remaining " << bins_text(left) << "\n";
    return 0;
  } catch (const Error& e) {
    // Failures raised through fail in the recovery, the file helpers or set_nbin arrive here and
    // become one message and exit status 2.
    err << me << e.what() << "\n";
    return 2;
  }
}

}  // namespace pqmc
