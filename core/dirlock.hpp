// The lock of a run directory: one pqmc or pqmc-resume at a time works in it.
#pragma once

#include <ostream>
#include <string>

namespace pqmc {

// An exclusive flock on pqmc.lock in the working directory, held by the process for as long as
// the object lives. The kernel drops it with the process, so a killed run (kill -9, a failed
// node) never leaves a stale lock: a pqmc.lock that nobody holds is simply taken over. On a
// normal release the file is removed while still locked, so a run leaves no trace of it; a
// process that finds the file removed under it after taking the lock takes the new one.
class RunDirLock {
 public:
  RunDirLock() = default;
  RunDirLock(const RunDirLock&) = delete;
  RunDirLock& operator=(const RunDirLock&) = delete;
  ~RunDirLock() { release(); }

  // Takes the lock for `program` (pqmc, pqmc-resume) before anything in the directory is read or
  // changed. Throws pqmc::Error, naming the directory and the holder, while another process
  // holds it. A file system without flock support gets a warning on `notes` and no lock.
  void acquire(const std::string& program, std::ostream& notes);
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1, dir_fd_ = -1;
};

// Whether another process holds the lock of the working directory at this moment; creates
// nothing (for pqmc-resume --dry-run). `holder` receives what the holder wrote into the file.
bool run_dir_locked(std::string& holder);

}  // namespace pqmc
