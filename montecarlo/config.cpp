// Reading confin (or a random start from seeds) and writing confout, with the exchange of every
// rank's generator state and fields by messages to and from rank 0.
#include "montecarlo/config.hpp"

#include <mpi.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/world.hpp"
#include "core/freeformat.hpp"
#include "montecarlo/random.hpp"

namespace pqmc {

namespace {

// Message tags of rank r: seed, Hubbard fields, J fields, state of the long-period generator.
constexpr int tag_seed = 0;
constexpr int tag_u = 512;
constexpr int tag_k = 1024;
constexpr int tag_state = 1536;

// The state of the long-period generator as a block of confout holds it.
using Words = std::vector<std::uint32_t>;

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

// Random +-1 fields from generator s; per slice the J fields are drawn before the Hubbard fields.
template <class Rng>
void fill_random(Rng& s, Array<int, 2>& u, Array<int, 3>& k) {
  const int ndim = u.extent(0), ltrot = u.extent(1);
  const int lq = k.extent(0), nfam = k.extent(1);
  for (int nt = 1; nt <= ltrot; ++nt) {
    for (int bb = 1; bb <= lq; ++bb)
      for (int f = 1; f <= nfam; ++f) k(bb, f, nt) = ranf(s) > 0.5 ? -1 : 1;
    for (int i = 1; i <= ndim; ++i) u(i, nt) = ranf(s) > 0.5 ? -1 : 1;
  }
}

// `rank` is the rank r >= 1 whose configuration travels (to or from rank 0); the tags are
// derived from it. The generator goes first: the seed of the default generator in one message,
// or the words of the long-period generator's state in one message of their own tag.
void send_generator(int dest, int rank, const int& seed) {
  MPI_Send(&seed, 1, MPI_INT, dest, rank + tag_seed, MPI_COMM_WORLD);
}
void send_generator(int dest, int rank, const Words& w) {
  MPI_Send(w.data(), static_cast<int>(w.size()), MPI_UINT32_T, dest, rank + tag_state,
           MPI_COMM_WORLD);
}
void recv_generator(int source, int rank, int& seed) {
  MPI_Recv(&seed, 1, MPI_INT, source, rank + tag_seed, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
}
void recv_generator(int source, int rank, Words& w) {
  w.resize(LongRng::state_words());
  MPI_Recv(w.data(), static_cast<int>(w.size()), MPI_UINT32_T, source, rank + tag_state,
           MPI_COMM_WORLD, MPI_STATUS_IGNORE);
}

template <class Gen>
void send_config(int dest, int rank, const Gen& gen, const Array<int, 2>& u,
                 const Array<int, 3>& k) {
  send_generator(dest, rank, gen);
  MPI_Send(u.data(), count_of(u), MPI_INT, dest, rank + tag_u, MPI_COMM_WORLD);
  MPI_Send(k.data(), count_of(k), MPI_INT, dest, rank + tag_k, MPI_COMM_WORLD);
}

template <class Gen>
void recv_config(int source, int rank, Gen& gen, Array<int, 2>& u, Array<int, 3>& k) {
  recv_generator(source, rank, gen);
  MPI_Recv(u.data(), count_of(u), MPI_INT, source, rank + tag_u, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  MPI_Recv(k.data(), count_of(k), MPI_INT, source, rank + tag_k, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
}

// The first lines of a block: the seed, or the marker, the word count and the words (each
// unsigned 32-bit word written as the signed integer of the same bits).
void write_generator(DurableFile& out, int seed) { out.put_line(seed); }
void write_generator(DurableFile& out, const Words& w) {
  out.put_line(long_rng_marker);
  out.put_line(static_cast<int>(w.size()));
  for (std::uint32_t x : w) out.put_line(static_cast<int>(x));
}

template <class Gen>
void write_block(DurableFile& out, const Gen& gen, const Array<int, 2>& u, const Array<int, 3>& k) {
  write_generator(out, gen);
  const int ndim = u.extent(0), ltrot = u.extent(1);
  const int lq = k.extent(0), nfam = k.extent(1);
  for (int nt = 1; nt <= ltrot; ++nt) {
    for (int i = 1; i <= ndim; ++i) out.put_line(u(i, nt));
    for (int bb = 1; bb <= lq; ++bb)
      for (int f = 1; f <= nfam; ++f) out.put_line(k(bb, f, nt));
  }
}

// Rank 0's side of a gather: its own block, then, rank by rank, the three messages of rank r
// received into (gen, u, k) and written as its block. The receive buffers may be rank 0's own
// arrays: its block is written before the first message arrives.
template <class Gen>
void write_all_blocks(DurableFile& out, int nproc, const Gen& own_gen, const Array<int, 2>& own_u,
                      const Array<int, 3>& own_k, Gen& gen, Array<int, 2>& u, Array<int, 3>& k) {
  write_block(out, own_gen, own_u, own_k);
  for (int r = 1; r < nproc; ++r) {
    recv_config(r, r, gen, u, k);
    write_block(out, gen, u, k);
  }
}

// After the blocks: the visiting order of the updates when it is not the default (option
// order), so that a configuration tells which chain it continues. Readers of the blocks stop
// before it, so files of the default order are unchanged and every reader still reads them.
constexpr std::string_view order_key = "order ";
void write_order(DurableFile& out, const Blockc& b) {
  if (b.order != 0) out.write(std::string(order_key) + std::to_string(b.order) + "\n");
}
// The order line after the blocks read so far (0 without one).
int read_order(FreeFormatReader& rd) {
  for (std::string line; rd.read_line(line);) {
    if (line.rfind(order_key, 0) != 0) continue;
    int v = 0;
    std::string_view t(line);
    t.remove_prefix(order_key.size());
    while (!t.empty() && (t.back() == ' ' || t.back() == '\r')) t.remove_suffix(1);
    if (!parse_int(t, v))
      fail(rd.file_name() + ", line " + std::to_string(rd.line()) + ": '" + printable_text(line) +
           "' is not an order line ('order N')");
    return v;
  }
  return 0;
}

// A state of the long-period generator whose stream is all zeros from its next twist on: the
// twist mixes only the upper 33 bits of the first number with the others, so those and every
// other number zero give zeros for ever (the twin of a seed 0 of the default generator).
bool stuck_at_zero(const Words& w) {
  constexpr std::size_t n = LongRng::Engine::state_size;
  if (w.size() != 2 * (n + 1)) return false;  // not the layout of this standard library
  if (w[0] != 0 || (w[1] & 0x80000000u) != 0) return false;
  for (std::size_t i = 2; i < 2 * n; ++i)
    if (w[i] != 0) return false;
  return true;
}

// Rank 0's record of the generators read so far: refuses a seed whose stream is all zeros, and a
// seed or a long-period state another rank already has.
class SeedCheck {
 public:
  explicit SeedCheck(std::vector<SeedSource>* out) : seen_(out ? *out : own_) { seen_.clear(); }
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
  }
  void add_state(int rank, const Words& w, const std::string& file, int line) {
    if (stuck_at_zero(w))
      fail(file + ", line " + std::to_string(line) + ": the block of rank " +
           std::to_string(rank) + " holds a state of the long-period generator that is all " +
           "zeros (lines " + std::to_string(line + 2) + " to " +
           std::to_string(line + 1 + static_cast<int>(w.size())) + "): every draw would be 0 " +
           "and every proposal accepted. Restore the confout this block came from, or start a " +
           "new chain from seeds (first line of " + file + " 0).");
    for (const auto& [r, l, s] : states_)
      if (s == w)
        fail(file + ", line " + std::to_string(line) + ": the generator state of rank " +
             std::to_string(rank) + " is that of rank " + std::to_string(r) + " (line " +
             std::to_string(l) + "): the two ranks would run identical chains.");
    states_.push_back({rank, line, w});
  }

 private:
  struct State {
    int rank, line;
    Words words;
  };
  std::vector<SeedSource> own_;  // when the caller keeps no record of the seeds
  std::vector<SeedSource>& seen_;
  std::vector<State> states_;
};

void open_input(std::ifstream& in, const char* name) {
  errno = 0;
  in.open(name);
  if (!in.is_open()) fail(std::string("cannot open ") + name + errno_text(errno));
}

// A rank's generator as a block of the file and its messages hold it: the seed of the default
// generator, or the words of the long-period generator's state.
template <class Rng>
using Stored = std::conditional_t<std::is_same_v<Rng, LongRng>, Words, int>;

int stored_form(int seed) { return seed; }
Words stored_form(const LongRng& g) { return g.state(); }

// The generator lines of the block of rank r, whose first line `first` has been read. A block of
// the generator the run does not use is refused: the continued chain would silently change
// generator (and a seed would be read as a state, or the reverse).
void read_generator(FreeFormatReader& rd, const std::string& label, int r, int first, int& seed,
                    SeedCheck& check) {
  if (first == long_rng_marker)
    fail(rd.file_name() + ", line " + std::to_string(rd.line()) + ": the " + label +
         " holds the state of the long-period generator (written by a run with rng = 1), but " +
         "paramC_sets does not choose it: add the line 'rng = 1' after the records of " +
         "paramC_sets to continue this chain, or start a new chain from seeds (first line of " +
         rd.file_name() + " 0).");
  check.add(r, first, rd.file_name(), rd.line());
  seed = first;
}

void read_generator(FreeFormatReader& rd, const std::string& label, int r, int first, Words& w,
                    SeedCheck& check) {
  const int line = rd.line();
  const std::string where = rd.file_name() + ", line " + std::to_string(line) + ": the " + label;
  if (first != long_rng_marker)
    fail(where + " holds the seed " + std::to_string(first) + " of the default generator " +
         "(written by a run without rng = 1), but paramC_sets sets rng = 1: remove the line " +
         "'rng = 1' to continue this chain, or start a new chain with the long-period generator " +
         "from seeds (first line of " + rd.file_name() + " 0).");
  const std::size_t expect = LongRng::state_words();
  const int n = rd.read_int_record(label, "state word count");
  if (n < 0 || static_cast<std::size_t>(n) != expect)
    fail(rd.file_name() + ", line " + std::to_string(rd.line()) + ": the " + label + " gives " +
         std::to_string(n) + " words of generator state; this build's generator has " +
         std::to_string(expect) + " (the file was written by another standard library?)");
  w.resize(expect);
  for (std::uint32_t& x : w)
    x = static_cast<std::uint32_t>(rd.read_int_record(label, "state word"));
  LongRng g;
  if (!g.set_state(w))
    fail(where + ": lines " + std::to_string(line + 2) + " to " + std::to_string(rd.line()) +
         " are not a state of the long-period generator.");
  check.add_state(r, w, rd.file_name(), line);
}

// Rank 0: a stored start. Rank 0's own block goes straight into its fields; every other block is
// read and checked whole before anything of it is sent (nothing is sent without `send`).
template <class Gen>
void read_stored(FreeFormatReader& rd, Blockc& b, int nproc, int first, Gen& own,
                 SeedCheck& check, bool send) {
  const std::string label0 = "block of rank 0";
  read_generator(rd, label0, 0, first, own, check);
  read_fields(rd, label0, b.nsigl_u, b.nsigl_k);
  if (nproc > 1) {
    Array<int, 2> u(b.nsigl_u.extent(0), b.nsigl_u.extent(1));
    Array<int, 3> k(b.nsigl_k.extent(0), b.nsigl_k.extent(1), b.nsigl_k.extent(2));
    Gen gen{};
    for (int r = 1; r < nproc; ++r) {
      const std::string label = "block of rank " + std::to_string(r);
      int v = 0;
      try {
        v = rd.read_int_record(label, "seed");
      } catch (const Error& e) {
        // The blocks end here (the file's end, or the order line after the last block).
        const std::string what = e.what();
        if (what.find("end of file") == std::string::npos &&
            what.find("'order'") == std::string::npos)
          throw;
        fail(what + ": " + rd.file_name() + " holds the chains of only " +
             std::to_string(r) + (r == 1 ? " rank" : " ranks") + " and this run has " +
             std::to_string(nproc) + "; start it with as many ranks as the run that wrote it");
      }
      read_generator(rd, label, r, v, gen, check);
      read_fields(rd, label, u, k);
      if (send) send_config(r, r, gen, u, k);
    }
  }
}

// Rank 0: a random start, every rank's generator seeded from its line of seeds.
template <class Rng>
void random_start(FreeFormatReader& rs, Blockc& b, int nproc, Rng& own, SeedCheck& check,
                  bool send) {
  const int s0 = rs.read_int_record("line of rank 0", "seed");
  check.add(0, s0, seeds_name, rs.line());
  for (int r = 1; r < nproc; ++r) {
    const int s = rs.read_int_record("line of rank " + std::to_string(r), "seed");
    check.add(r, s, seeds_name, rs.line());
    if (!send) continue;
    // Rank 0's own arrays serve as the buffers; they are refilled below.
    Rng g(s);
    fill_random(g, b.nsigl_u, b.nsigl_k);
    send_config(r, r, stored_form(g), b.nsigl_u, b.nsigl_k);
  }
  if (!send) return;
  own = Rng(s0);
  fill_random(own, b.nsigl_u, b.nsigl_k);
}

void adopt(int& iseed, int seed) { iseed = seed; }
void adopt(LongRng& g, const Words& w) {
  if (!g.set_state(w)) fail("the generator state received from rank 0 is not a state");
}

// Rank 0: confin (or seeds for a random start) read and checked block by block. With `send`
// every other rank is sent its block and `own`, `sources` and `order` are set; without it
// nothing is sent and rank 0's fields are only scratch: the check of the whole file that comes
// before any block is sent.
template <class Rng>
void read_files(Blockc& b, int nproc, Rng& own, std::vector<SeedSource>* sources, int* order,
                bool send) {
  std::ifstream conf;
  open_input(conf, confin_name);
  if (send) {
    std::printf(" Number of nodes %d\n", nproc);
    std::fflush(stdout);
  }
  FreeFormatReader rd(conf, confin_name);
  const int first = rd.read_int_record("block of rank 0", "seed");
  SeedCheck check(sources);

  if (first != 0) {
    Stored<Rng> gen{};
    read_stored(rd, b, nproc, first, gen, check, send);
    if (send) adopt(own, gen);
    const int o = read_order(rd);
    if (order) *order = o;
    return;
  }

  // Random start: the rest of confin is not read; seeds holds one seed per rank.
  conf.close();
  std::ifstream seeds;
  open_input(seeds, seeds_name);
  FreeFormatReader rs(seeds, seeds_name);
  random_start(rs, b, nproc, own, check, send);
}

template <class Rng>
void read_configuration(Blockc& b, Rng& own, std::vector<SeedSource>* sources, int* order) {
  if (order) *order = -1;
  int nproc = 1, rank = 0;
  MPI_Comm_size(MPI_COMM_WORLD, &nproc);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  // The whole file checked first: a refusal then reaches every rank before any waits for its
  // block.
  on_root_for_all([&] {
    Rng unused{};
    read_files(b, nproc, unused, nullptr, nullptr, /*send=*/false);
  });

  if (rank != 0) {
    Stored<Rng> gen{};
    recv_config(0, rank, gen, b.nsigl_u, b.nsigl_k);
    adopt(own, gen);
    return;
  }
  read_files(b, nproc, own, sources, order, /*send=*/true);
}

template <class Rng>
FileDigest write_configuration(const Blockc& b, const Rng& own, bool commit) {
  int nproc = 1, rank = 0;
  MPI_Comm_size(MPI_COMM_WORLD, &nproc);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);

  if (rank != 0) {
    send_config(0, rank, stored_form(own), b.nsigl_u, b.nsigl_k);
    return FileDigest{};
  }

  // The other ranks' blocks arrive in scratch arrays, so no rank's chain is touched.
  Stored<Rng> gen{};
  Array<int, 2> u;
  Array<int, 3> k;
  if (nproc > 1) {
    u = Array<int, 2>(b.nsigl_u.extent(0), b.nsigl_u.extent(1));
    k = Array<int, 3>(b.nsigl_k.extent(0), b.nsigl_k.extent(1), b.nsigl_k.extent(2));
  }
  DurableFile out(confout_tmp_name, confout_name, "configuration");
  write_all_blocks(out, nproc, stored_form(own), b.nsigl_u, b.nsigl_k, gen, u, k);
  write_order(out, b);
  if (commit) {
    out.commit();
    return FileDigest{};
  }
  out.finish();
  return out.digest();
}

}  // namespace

std::string chain_start_text(int nproc, bool long_rng) {
  try {
    std::ifstream conf(confin_name);
    if (!conf) return "";
    FreeFormatReader rd(conf, confin_name);
    if (rd.read_int_record("block of rank 0", "seed") != 0) {
      const FileDigest d = digest_of_file(confin_name);
      char hash[17];
      std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(d.hash));
      return "confin " + std::to_string(d.bytes) + " " + hash;
    }
    std::ifstream seeds(seeds_name);
    if (!seeds) return "";
    FreeFormatReader rs(seeds, seeds_name);
    std::string t = long_rng ? "seeds 1" : "seeds 0";
    for (int r = 0; r < nproc; ++r)
      t += " " + std::to_string(rs.read_int_record("line of rank " + std::to_string(r), "seed"));
    return t;
  } catch (const Error&) {
    return "";
  }
}

void inconfc(Blockc& b, int& iseed, std::vector<SeedSource>* sources, int* order) {
  read_configuration(b, iseed, sources, order);
}
void inconfc(Blockc& b, LongRng& rng, std::vector<SeedSource>* sources, int* order) {
  read_configuration(b, rng, sources, order);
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
  write_order(out, b);
  out.commit();
}
void outconfc(const Blockc& b, const LongRng& rng) { write_configuration(b, rng, true); }

FileDigest checkpoint_config(const Blockc& b, int iseed) {
  return write_configuration(b, iseed, false);
}
FileDigest checkpoint_config(const Blockc& b, const LongRng& rng) {
  return write_configuration(b, rng, false);
}

}  // namespace pqmc
