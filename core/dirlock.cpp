// The run-directory lock: flock on pqmc.lock.
#include "core/dirlock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "core/error.hpp"
#include "core/files.hpp"

namespace pqmc {

namespace {

std::string errno_text(int err) { return std::string(" (") + std::strerror(err) + ")"; }

std::string here() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

// "pqmc, process 1234 on node07", as the holder wrote it; empty when unreadable.
std::string read_holder(int fd) {
  char buf[256];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  std::string s(buf, static_cast<std::size_t>(n));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  return s;
}

bool same_file(int fd, const char* path) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::stat(path, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace

void RunDirLock::acquire(const std::string& program, std::ostream& notes) {
  release();
  for (;;) {
    const int fd = ::open(lock_file, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
      fail(std::string("cannot create the lock file ") + lock_file + " in " + here() +
           errno_text(errno) + ": " + program + " needs a run directory it can write to");
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err == EINTR) {
        ::close(fd);
        continue;
      }
      if (err == EWOULDBLOCK) {
        const std::string holder = read_holder(fd);
        ::close(fd);
        fail(std::string(lock_file) + ": another run is working in " + here() +
             (holder.empty() ? "" : " (" + holder + ")") + ", so " + program +
             " did not start and changed nothing. One directory holds one run: wait for that "
             "one to end, or start this one in a directory of its own.");
      }
      // No lock support (some network file systems): go on, as before, unprotected.
      notes << program << ": warning: the file system of " << here() << " cannot lock " << lock_file
            << errno_text(err) << "; make sure no other run works in this "
            << "directory\n";
    } else if (!same_file(fd, lock_file)) {
      ::close(fd);  // removed by a holder that was just ending: take the new file
      continue;
    }
    fd_ = fd;
    dir_fd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char host[256] = "";
    ::gethostname(host, sizeof host - 1);
    const std::string who = program + ", process " + std::to_string(::getpid()) +
                            (host[0] ? " on " + std::string(host) : "") + "\n";
    if (::ftruncate(fd_, 0) == 0) {
      const ssize_t n = ::pwrite(fd_, who.data(), who.size(), 0);
      (void)n;  // the holder's name only helps messages; the lock is what counts
    }
    return;
  }
}

void RunDirLock::release() {
  if (fd_ < 0) return;
  // Removed while still locked: whoever opens the name afterwards gets a fresh file.
  if (dir_fd_ >= 0) ::unlinkat(dir_fd_, lock_file, 0);
  ::close(fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
  fd_ = dir_fd_ = -1;
}

bool run_dir_locked(std::string& holder) {
  const int fd = ::open(lock_file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = false;
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0)
    ::flock(fd, LOCK_UN);
  else
    held = errno == EWOULDBLOCK;
  if (held) holder = read_holder(fd);
  ::close(fd);
  return held;
}

}  // namespace pqmc
