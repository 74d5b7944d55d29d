// Reading confin (or a random start from seeds) and writing confout, with the exchange of every
// rank's seed and fields by messages to and from rank 0.
#include "montecarlo/config.hpp"

#include <mpi.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/freeformat.hpp"
#include "montecarlo/random.hpp"

namespace pqmc {

namespace {

// Message tags of rank r: seed, Hubbard fields, J fields.
constexpr int tag_seed = 0;
constexpr int tag_u = 512;
constexpr int tag_k = 1024;

constexpr const char* confin_name = confin_file;
constexpr const char* seeds_name = seeds_file;
constexpr const char* confout_name = confout_file;
constexpr const char* confout_tmp_name = confout_tmp_file;

std::string errno_text(int err) { return err ? std::string(" (") + std::strerror(err) + ")" : ""; }

bool is_field_value(int v) { return v == -2 || v == -1 || v == 1 || v == 2; }

int count_of(const Array<int, 2>& a) { return static_cast<int>(a.size()); }
int count_of(const Array<int, 3>& a) { return static_cast<int>(a.size()); }

// One field per line; every value is checked before the caller may send the block on.
int read_field(FreeFormatReader& rd, const std::string& label, const char* name, int i1, int i2,
               int i3) {
  int v = rd.read_int_record(label, name);
  if (!is_field_value(v)) {
    std::string idx = std::to_string(i1) + ", " + std::to_string(i2);
    if (i3 > 0) idx += ", " + std::to_string(i3);
    fail(rd.file_name() + ": " + label + ", line " + std::to_string(rd.line()) + ": field " + name +
         "(" + idx + "): value " + std::to_string(v) + " is not one of -2, -1, 1, 2");
  }
  return v;
}

// The fields of a block of confin: per slice the ndim Hubbard fields and the lq*nfam J fields
// (bond outer, family inner).
void read_fields(FreeFormatReader& rd, const std::string& label, Array<int, 2>& u,
                 Array<int, 3>& k) {
  const int ndim = u.extent(0), ltrot = u.extent(1);
  const int lq = k.extent(0), nfam = k.extent(1);
  for (int nt = 1; nt <= ltrot; ++nt) {
    for (int i = 1; i <= ndim; ++i) u(i, nt) = read_field(rd, label, "nsigl_u", i, nt, 0);
    for (int bb = 1; bb <= lq; ++bb)
      for (int f = 1; f <= nfam; ++f) k(bb, f, nt) = read_field(rd, label, "nsigl_k", bb, f, nt);
  }
}

// Random +-1 fields from seed s; per slice the J fields are drawn before the Hubbard fields.
void fill_random(int& s, Array<int, 2>& u, Array<int, 3>& k) {
  const int ndim = u.extent(0), ltrot = u.extent(1);
  const int lq = k.extent(0), nfam = k.extent(1);
  for (int nt = 1; nt <= ltrot; ++nt) {
    for (int bb = 1; bb <= lq; ++bb)
      for (int f = 1; f <= nfam; ++f) k(bb, f, nt) = ranf(s) > 0.5 ? -1 : 1;
    for (int i = 1; i <= ndim; ++i) u(i, nt) = ranf(s) > 0.5 ? -1 : 1;
  }
}

// `rank` is the rank r >= 1 whose configuration travels (to or from rank 0); the tags are
// derived from it.
void send_config(int dest, int rank, const int& seed, const Array<int, 2>& u,
                 const Array<int, 3>& k) {
  MPI_Send(&seed, 1, MPI_INT, dest, rank + tag_seed, MPI_COMM_WORLD);
  MPI_Send(u.data(), count_of(u), MPI_INT, dest, rank + tag_u, MPI_COMM_WORLD);
  MPI_Send(k.data(), count_of(k), MPI_INT, dest, rank + tag_k, MPI_COMM_WORLD);
}

void recv_config(int source, int rank, int& seed, Array<int, 2>& u, Array<int, 3>& k) {
  MPI_Recv(&seed, 1, MPI_INT, source, rank + tag_seed, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  MPI_Recv(u.data(), count_of(u), MPI_INT, source, rank + tag_u, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  MPI_Recv(k.data(), count_of(k), MPI_INT, source, rank + tag_k, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
}

void write_block(DurableFile& out, int seed, const Array<int, 2>& u, const Array<int, 3>& k) {
  out.put_line(seed);
  const int ndim = u.extent(0), ltrot = u.extent(1);
  const int lq = k.extent(0), nfam = k.extent(1);
  for (int nt = 1; nt <= ltrot; ++nt) {
    for (int i = 1; i <= ndim; ++i) out.put_line(u(i, nt));
    for (int bb = 1; bb <= lq; ++bb)
      for (int f = 1; f <= nfam; ++f) out.put_line(k(bb, f, nt));
  }
}

// Rank 0's side of a gather: its own block, then, rank by rank, the three messages of rank r
// received into (seed, u, k) and written as its block. The receive buffers may be rank 0's own
// arrays: its block is written before the first message arrives.
void write_all_blocks(DurableFile& out, int nproc, int own_seed, const Array<int, 2>& own_u,
                      const Array<int, 3>& own_k, int& seed, Array<int, 2>& u, Array<int, 3>& k) {
  write_block(out, own_seed, own_u, own_k);
  for (int r = 1; r < nproc; ++r) {
    recv_config(r, r, seed, u, k);
    write_block(out, seed, u, k);
  }
}

// Rank 0's record of the seeds read so far: refuses a seed whose stream is all zeros and a seed
// another rank already has.
class SeedCheck {
 public:
  explicit SeedCheck(std::vector<SeedSource>* out) : out_(out) {}
  void add(int rank, int seed, const std::string& file, int line) {
    const std::string where = file + ", line " + std::to_string(line) + ": seed " +
                              std::to_string(seed) + " of rank " + std::to_string(rank);
    if (ranf_period(seed) == 0)
      fail(where + " is 0 modulo 2^31: every draw of the generator would be 0 and every " +
           "proposal accepted. Give every rank a non-zero seed (odd seeds have the longest " +
           "stream).");
    for (const SeedSource& s : seen_)
      if ((static_cast<unsigned>(s.seed) & 0x7fffffffu) == (static_cast<unsigned>(seed) & 0x7fffffffu))
        fail(where + " is the seed of rank " + std::to_string(s.rank) + " (line " +
             std::to_string(s.line) + "): the two ranks would run identical chains. Give " +
             "every rank a seed of its own.");
    seen_.push_back(SeedSource{rank, seed, file, line});
    if (out_) *out_ = seen_;
  }

 private:
  std::vector<SeedSource>* out_;
  std::vector<SeedSource> seen_;
};

void open_input(std::ifstream& in, const char* name) {
  errno = 0;
  in.open(name);
  if (!in.is_open()) fail(std::string("cannot open ") + name + errno_text(errno));
}

}  // namespace

void inconfc(Blockc& b, int& iseed, std::vector<SeedSource>* sources) {
  int nproc = 1, rank = 0;
  MPI_Comm_size(MPI_COMM_WORLD, &nproc);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);

  if (rank != 0) {
    recv_config(0, rank, iseed, b.nsigl_u, b.nsigl_k);
    return;
  }

  std::ifstream conf;
  open_input(conf, confin_name);
  std::printf(" Number of nodes %d\n", nproc);
  std::fflush(stdout);
  FreeFormatReader rd(conf, confin_name);
  const std::string label0 = "block of rank 0";
  iseed = rd.read_int_record(label0, "seed");
  SeedCheck check(sources);

  if (iseed != 0) {
    check.add(0, iseed, confin_name, rd.line());
    // Stored start: rank 0's own block goes straight into its fields (seed already read).
    read_fields(rd, label0, b.nsigl_u, b.nsigl_k);
    if (nproc > 1) {
      Array<int, 2> u(b.nsigl_u.extent(0), b.nsigl_u.extent(1));
      Array<int, 3> k(b.nsigl_k.extent(0), b.nsigl_k.extent(1), b.nsigl_k.extent(2));
      for (int r = 1; r < nproc; ++r) {
        // The whole block is read and checked before anything of it is sent.
        const std::string label = "block of rank " + std::to_string(r);
        int seed = rd.read_int_record(label, "seed");
        check.add(r, seed, confin_name, rd.line());
        read_fields(rd, label, u, k);
        send_config(r, r, seed, u, k);
      }
    }
    return;
  }

  // Random start: the rest of confin is not read; seeds holds one seed per rank.
  conf.close();
  std::ifstream seeds;
  open_input(seeds, seeds_name);
  FreeFormatReader rs(seeds, seeds_name);
  const int s0 = rs.read_int_record("line of rank 0", "seed");
  check.add(0, s0, seeds_name, rs.line());
  for (int r = 1; r < nproc; ++r) {
    int s = rs.read_int_record("line of rank " + std::to_string(r), "seed");
    check.add(r, s, seeds_name, rs.line());
    // Rank 0's own arrays serve as the buffers; they are refilled below.
    fill_random(s, b.nsigl_u, b.nsigl_k);
    send_config(r, r, s, b.nsigl_u, b.nsigl_k);
  }
  iseed = s0;
  fill_random(iseed, b.nsigl_u, b.nsigl_k);
}

void outconfc(Blockc& b, int& iseed) {
  int nproc = 1, rank = 0;
  MPI_Comm_size(MPI_COMM_WORLD, &nproc);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);

  if (rank != 0) {
    send_config(0, rank, iseed, b.nsigl_u, b.nsigl_k);
    return;
  }

  DurableFile out(confout_tmp_name, confout_name, "configuration");
  write_all_blocks(out, nproc, iseed, b.nsigl_u, b.nsigl_k, iseed, b.nsigl_u, b.nsigl_k);
  out.commit();
}

FileDigest checkpoint_config(const Blockc& b, int iseed) {
  int nproc = 1, rank = 0;
  MPI_Comm_size(MPI_COMM_WORLD, &nproc);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);

  if (rank != 0) {
    send_config(0, rank, iseed, b.nsigl_u, b.nsigl_k);
    return FileDigest{};
  }

  int seed = 0;
  Array<int, 2> u;
  Array<int, 3> k;
  if (nproc > 1) {
    u = Array<int, 2>(b.nsigl_u.extent(0), b.nsigl_u.extent(1));
    k = Array<int, 3>(b.nsigl_k.extent(0), b.nsigl_k.extent(1), b.nsigl_k.extent(2));
  }
  DurableFile out(confout_tmp_name, confout_name, "configuration");
  write_all_blocks(out, nproc, iseed, b.nsigl_u, b.nsigl_k, seed, u, k);
  out.finish();
  return out.digest();
}

}  // namespace pqmc
