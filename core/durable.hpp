// Durable files: bytes forced to disk before a rename makes them visible, file digests, and the
// test hook at every point where a stop must leave a run directory recoverable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pqmc {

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
// 64-bit FNV-1a hash of a text.
std::uint64_t fnv_hash(std::string_view text);

// A file written through a buffer under a temporary name, with the digest of its bytes kept as
// they go out. finish() syncs and closes it; commit() also renames it over the target and syncs
// the directory. On any failure the temporary file is removed and the target left as it was;
// a destroyed writer that was never finished removes its temporary file too.
class DurableFile {
 public:
  // `target` empty: a temporary file that someone else renames later (messages name only `tmp`).
  // `content` names what the file holds in the message of a failed rename.
  DurableFile(std::string tmp, std::string target, std::string content = "file");
  DurableFile(const DurableFile&) = delete;
  DurableFile& operator=(const DurableFile&) = delete;
  ~DurableFile();

  void write(std::string_view text);
  void put_line(int v);  // "v\n"
  void finish();
  void commit();
  const FileDigest& digest() const { return digest_; }

 private:
  void flush_buffer();
  [[noreturn]] void fail_write(int err);

  std::string tmp_, target_, content_;
  int fd_ = -1;
  bool kept_ = false;
  std::vector<char> buf_;
  std::size_t used_ = 0;
  FileDigest digest_ = FileDigest::empty();
};

// Text written in full and synced under `path` (not renamed).
void write_synced(const std::string& path, const std::string& text);
// Renames and syncs the directory, so that the rename itself survives a crash.
void rename_synced(const std::string& from, const std::string& to);
void sync_directory(const std::string& dir);
// `path` replaced by `text` at once: written and synced as path.tmp, then renamed over it.
void write_file_durably(const std::string& path, const std::string& text);

// Small file primitives; failures throw pqmc::Error naming the file.
bool file_exists(const std::string& path);
// Size of a file, -1 when missing; with `sync` its data is also forced to disk.
long long file_size(const std::string& path, bool sync);
std::string read_whole_file(const std::string& path);
void remove_file(const std::string& path);  // a missing file is not an error

// Test hook, null in the program: called on rank 0 at every point where a stop must leave the
// directory recoverable (after each result-file append, between the steps of a checkpoint),
// with the name of the point. The restart tests stop the process there.
extern void (*stop_hook)(const char* point);
inline void stop_point(const char* point) {
  if (stop_hook) stop_hook(point);
}

}  // namespace pqmc
