// Synced writes and renames, file digests.
#include "core/durable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/error.hpp"

namespace pqmc {

// Streams bytes through a buffer into a temporary file, hashing them as they leave it, then syncs
// and renames so that a reader of the target name sees either the old content or the complete new
// one. The writer's calls run in a fixed order: write and put_line fill buf_, flush_buffer hashes
// and empties it, finish syncs and closes, and commit adds the rename and the directory sync. The
// free functions offer the same steps for whole texts, and digest_of_file reads a file back into a
// digest comparable with the writer's.
void (*stop_hook)(const char* point) = nullptr;

namespace {

constexpr std::uint64_t fnv_offset = 14695981039346656037ull;
constexpr std::uint64_t fnv_prime = 1099511628211ull;

std::string errno_text(int err) { return err ? std::string(" (") + std::strerror(err) + ")" : ""; }

}  // namespace

FileDigest FileDigest::empty() { return FileDigest{true, 0, fnv_offset}; }

// Continues from the stored hash, so the result does not depend on how the bytes are split: adding
// "ab" equals adding "a" and then "b".
void FileDigest::add(const char* data, std::size_t n) {
  std::uint64_t h = hash;
  for (std::size_t i = 0; i < n; ++i) {
    // The cast keeps bytes from 0x80 up from being sign-extended into the upper bits of the hash.
    h ^= static_cast<unsigned char>(data[i]);
    h *= fnv_prime;
  }
  hash = h;
  bytes += static_cast<long long>(n);
}

std::uint64_t fnv_hash(std::string_view text) {
  FileDigest d = FileDigest::empty();
  d.add(text.data(), text.size());
  return d.hash;
}

FileDigest digest_of_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file yields present = false, which compares unequal to an existing file of no
    // bytes.
    if (errno == ENOENT) return FileDigest{};
    fail("cannot open " + path + errno_text(errno));
  }
  FileDigest d = FileDigest::empty();
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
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

DurableFile::DurableFile(std::string tmp, std::string target, std::string content)
    : tmp_(std::move(tmp)), target_(std::move(target)), content_(std::move(content)) {
  // O_TRUNC discards whatever an interrupted run left under the temporary name.
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0)
    fail("cannot create " + tmp_ + (target_.empty() ? "" : " for " + target_) +
         errno_text(errno));
  buf_.resize(1 << 16);
}

DurableFile::~DurableFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!kept_) ::unlink(tmp_.c_str());
}

void DurableFile::write(std::string_view text) {
  while (!text.empty()) {
    // A full buffer is flushed when the next byte needs room, so the last bytes wait for finish.
    if (used_ == buf_.size()) flush_buffer();
    const std::size_t n = std::min(text.size(), buf_.size() - used_);
    std::memcpy(buf_.data() + used_, text.data(), n);
    used_ += n;
    text.remove_prefix(n);
  }
}

void DurableFile::put_line(int v) {
  // The longest int, -2147483648, takes 11 characters and the newline one more, so 16 free bytes
  // are enough for to_chars to succeed.
  if (buf_.size() - used_ < 16) flush_buffer();
  char* p = buf_.data() + used_;
  p = std::to_chars(p, buf_.data() + buf_.size(), v).ptr;
  *p++ = '\n';
  used_ = static_cast<std::size_t>(p - buf_.data());
}

void DurableFile::finish() {
  flush_buffer();
  if (::fsync(fd_) != 0) fail_write(errno);
  const int fd = fd_;
  // Cleared before close, so that the destructor does not close the same descriptor again if close
  // fails and fail_write throws.
  fd_ = -1;
  if (::close(fd) != 0) fail_write(errno);
  kept_ = true;
}

void DurableFile::commit() {
  finish();
  // The data is synced by now, so the new name cannot reach the disk ahead of the bytes it stands
  // for.
  if (std::rename(tmp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;  // the complete new file stays where it is
    fail("cannot rename " + tmp_ + " to " + target_ + errno_text(err) + "; " + tmp_ +
         " holds the complete new " + content_);
  }
  sync_directory(".");
}

void DurableFile::flush_buffer() {
  // Hashed once per buffer, ahead of the write loop, so retries and short writes do not count
  // bytes twice. The digest covers the whole file only after finish.
  digest_.add(buf_.data(), used_);
  const char* p = buf_.data();
  std::size_t left = used_;
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_write(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  used_ = 0;
}

void DurableFile::fail_write(int err) {
  // The temporary file goes with the writer (its destructor), the target stays as it was.
  fail("cannot write " + tmp_ + errno_text(err) +
       (target_.empty() ? "" : "; " + target_ + " left unchanged"));
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

long long file_size(const std::string& path, bool sync) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    fail("cannot open " + path + errno_text(errno));
  }
  struct stat st;
  // fsync runs only when asked for and after fstat succeeded; the error is kept here because close
  // may change errno.
  const int err = ::fstat(fd, &st) != 0 ? errno : (sync && ::fsync(fd) != 0) ? errno : 0;
  ::close(fd);
  if (err != 0)
    fail("cannot " + std::string(sync ? "sync " : "read the size of ") + path + errno_text(err));
  return static_cast<long long>(st.st_size);
}

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot open " + path + errno_text(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) fail("cannot read " + path);
  return ss.str();
}

void remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    fail("cannot remove " + path + errno_text(errno));
}

void write_synced(const std::string& path, const std::string& text) {
  DurableFile f(path, "");
  f.write(text);
  f.finish();
}

void sync_directory(const std::string& dir) {
  // A directory that cannot be synced (some network file systems) is not an error.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void rename_synced(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0)
    fail("cannot rename " + from + " to " + to + errno_text(errno));
  sync_directory(".");
}

// The temporary file lies beside the target, which keeps the rename within one directory.
void write_file_durably(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  write_synced(tmp, text);
  rename_synced(tmp, path);
}

}  // namespace pqmc
