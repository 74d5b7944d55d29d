// Tests of confin/seeds reading and confout writing, alone and under mpirun with several ranks.
#include <gtest/gtest.h>
#include <mpi.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/fixture.hpp"
#include "core/error.hpp"
#include "montecarlo/config.hpp"
#include "montecarlo/random.hpp"

namespace {

namespace fs = std::filesystem;
using pqmc::Blockc;
using pqmc::testing::read_file;
using pqmc::testing::read_lines;
using pqmc::testing::write_file;

int world_rank() {
  int r = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &r);
  return r;
}
int world_size() {
  int n = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &n);
  return n;
}

// One fresh working directory for all ranks: rank 0 creates it and broadcasts its name.
class SharedScratchDir {
 public:
  SharedScratchDir() {
    old_ = fs::current_path();
    std::string name;
    if (world_rank() == 0) {
      std::string templ = (fs::temp_directory_path() / "pqmc-config-XXXXXX").string();
      std::vector<char> buf(templ.begin(), templ.end());
      buf.push_back('\0');
      if (mkdtemp(buf.data())) name = buf.data();
    }
    int len = static_cast<int>(name.size());
    MPI_Bcast(&len, 1, MPI_INT, 0, MPI_COMM_WORLD);
    name.resize(static_cast<std::size_t>(len));
    MPI_Bcast(name.data(), len, MPI_CHAR, 0, MPI_COMM_WORLD);
    if (len == 0) throw std::runtime_error("mkdtemp failed");
    dir_ = name;
    fs::current_path(dir_);
  }
  ~SharedScratchDir() {
    MPI_Barrier(MPI_COMM_WORLD);  // every rank is done with the files
    std::error_code ec;
    fs::current_path(old_, ec);
    if (world_rank() == 0) fs::remove_all(dir_, ec);
  }
  SharedScratchDir(const SharedScratchDir&) = delete;
  SharedScratchDir& operator=(const SharedScratchDir&) = delete;

 private:
  fs::path dir_, old_;
};

// A 3 x 2 lattice (ndim 12, lq 6) with 4 slices: the U and J blocks of a slice differ in length
// and the bond index runs further than the family index, so a swapped loop order shows.
pqmc::testing::TinyParams small_params() {
  pqmc::testing::TinyParams p;
  p.nlx = 3;
  p.nly = 2;
  p.ltrot = 4;
  return p;
}

int block_lines(const Blockc& b) { return 1 + b.ltrot * (b.ndim + b.lq * b.nfam); }

// A configuration that tells the ranks apart: fields from a rank-dependent generator and a
// rank-dependent seed (negative for odd ranks, to exercise the sign).
void rank_config(Blockc& b, int r, int& seed) {
  pqmc::testing::random_fields(b, 1000u + static_cast<unsigned>(r));
  seed = (r % 2 ? -1 : 1) * (123456789 + 7919 * r);
}

// The block of a rank as the file must hold it, built from the layout: seed; per slice the U
// fields over the states, then the J fields with the bond outer and the family inner.
std::vector<std::string> expected_block(const Blockc& b, int seed) {
  std::vector<std::string> lines{std::to_string(seed)};
  for (int nt = 1; nt <= b.ltrot; ++nt) {
    for (int i = 1; i <= b.ndim; ++i) lines.push_back(std::to_string(b.nsigl_u(i, nt)));
    for (int bb = 1; bb <= b.lq; ++bb)
      for (int f = 1; f <= b.nfam; ++f) lines.push_back(std::to_string(b.nsigl_k(bb, f, nt)));
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + '\n';
  return s;
}

// The whole file of a world of n ranks with rank_config in every block.
std::vector<std::string> expected_file(const pqmc::testing::TinyParams& p, int n) {
  std::vector<std::string> all;
  for (int r = 0; r < n; ++r) {
    Blockc ref;
    pqmc::testing::make_state(ref, p, false);
    int seed = 0;
    rank_config(ref, r, seed);
    auto blk = expected_block(ref, seed);
    all.insert(all.end(), blk.begin(), blk.end());
  }
  return all;
}

TEST(Config, OutconfcThenInconfcRestoresEveryRank) {
  SharedScratchDir dir;
  const auto p = small_params();
  const int rank = world_rank(), nproc = world_size();
  Blockc b;
  pqmc::testing::make_state(b, p, false);
  int iseed = 0;
  rank_config(b, rank, iseed);

  if (rank == 0) write_file("confout", "stale contents of an earlier run\n");
  MPI_Barrier(MPI_COMM_WORLD);
  pqmc::outconfc(b, iseed);

  auto expect = expected_file(p, nproc);
  if (rank == 0) {
    // One block per rank in rank order, every line at its place; no temporary left behind.
    auto lines = read_lines("confout");
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(nproc * block_lines(b)));
    for (std::size_t n = 0; n < lines.size(); ++n)
      ASSERT_EQ(lines[n], expect[n]) << "line " << n + 1;
    EXPECT_FALSE(fs::exists("confout.tmp"));
    // Continue the run: confout becomes confin, with an extra trailing block that is not read.
    write_file("confin", read_file("confout") + join_lines(expected_block(b, 555)));
  }
  MPI_Barrier(MPI_COMM_WORLD);

  b.nsigl_u.fill(0);
  b.nsigl_k.fill(0);
  iseed = 0;
  if (rank == 0) ::testing::internal::CaptureStdout();
  pqmc::inconfc(b, iseed);
  if (rank == 0) {
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              " Number of nodes " + std::to_string(nproc) + "\n");
  }

  Blockc ref;
  pqmc::testing::make_state(ref, p, false);
  int ref_seed = 0;
  rank_config(ref, rank, ref_seed);
  EXPECT_EQ(iseed, ref_seed) << "rank " << rank;
  EXPECT_TRUE(b.nsigl_u == ref.nsigl_u) << "rank " << rank;
  EXPECT_TRUE(b.nsigl_k == ref.nsigl_k) << "rank " << rank;
  // A stored start never touches the seed list.
  EXPECT_FALSE(fs::exists("seeds"));
}

// A chain of the fused visiting order ends confout with the line "order 1"; reading it back
// restores every rank and reports the order, also past blocks a smaller world does not read. A
// malformed order line is refused with the file and the line.
TEST(Config, OrderLineFollowsTheBlocks) {
  SharedScratchDir dir;
  const auto p = small_params();
  const int rank = world_rank(), nproc = world_size();
  Blockc b;
  pqmc::testing::make_state(b, p, false);
  b.order = 1;
  int iseed = 0;
  rank_config(b, rank, iseed);
  pqmc::outconfc(b, iseed);
  if (rank == 0) {
    auto lines = read_lines("confout");
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(nproc * block_lines(b)) + 1);
    EXPECT_EQ(lines.back(), "order 1");
    lines.pop_back();
    const std::string blocks = join_lines(lines) + join_lines(expected_block(b, 555));
    write_file("confin", blocks + "order 1\n");
  }
  MPI_Barrier(MPI_COMM_WORLD);
  b.nsigl_u.fill(0);
  iseed = 0;
  int order = -2;
  if (rank == 0) ::testing::internal::CaptureStdout();
  pqmc::inconfc(b, iseed, nullptr, &order);
  if (rank == 0) {
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(order, 1);
  }
  Blockc ref;
  pqmc::testing::make_state(ref, p, false);
  int ref_seed = 0;
  rank_config(ref, rank, ref_seed);
  EXPECT_EQ(iseed, ref_seed) << "rank " << rank;
  EXPECT_TRUE(b.nsigl_u == ref.nsigl_u) << "rank " << rank;

  if (nproc > 1) return;  // the refusal stops rank 0 alone
  const std::string blocks = join_lines(expected_block(b, 555));
  write_file("confin", blocks + "order one\n");
  ::testing::internal::CaptureStdout();
  try {
    pqmc::inconfc(b, iseed, nullptr, &order);
    ADD_FAILURE() << "a malformed order line was accepted";
  } catch (const pqmc::Error& e) {
    EXPECT_EQ(std::string(e.what()), "confin, line " + std::to_string(block_lines(b) + 1) +
                                         ": 'order one' is not an order line ('order N')");
  }
  ::testing::internal::GetCapturedStdout();
}

// Seed of rank r in the seed list; rank 1 gets 0, which freezes its generator.
// Rank 1 has a negative seed: the generator takes it modulo 2^31. (A zero seed is refused; see
// the bad-input cases.)
int listed_seed(int r) { return r == 1 ? -5 : 987654321 + 13 * r; }

TEST(Config, RandomStartFromSeedsIgnoresTheRestOfConfin) {
  SharedScratchDir dir;
  const auto p = small_params();
  const int rank = world_rank(), nproc = world_size();
  if (rank == 0) {
    // After the leading 0, confin holds text that would be rejected if it were read.
    write_file("confin", "0\nnot a number\n3\n");
    std::string s;
    for (int r = 0; r <= nproc; ++r) s += std::to_string(listed_seed(r)) + "\n";  // one spare
    write_file("seeds", s);
  }
  MPI_Barrier(MPI_COMM_WORLD);

  Blockc b;
  pqmc::testing::make_state(b, p, false);
  b.nsigl_u.fill(7);
  b.nsigl_k.fill(7);
  int iseed = -1;
  pqmc::inconfc(b, iseed);

  // Replay the draws in their documented order: per slice the J fields (bond outer, family
  // inner), then the U fields; -1 when the draw exceeds 1/2.
  Blockc ref;
  pqmc::testing::make_state(ref, p, false);
  int s = listed_seed(rank);
  for (int nt = 1; nt <= ref.ltrot; ++nt) {
    for (int bb = 1; bb <= ref.lq; ++bb)
      for (int f = 1; f <= ref.nfam; ++f) ref.nsigl_k(bb, f, nt) = pqmc::ranf(s) > 0.5 ? -1 : 1;
    for (int i = 1; i <= ref.ndim; ++i) ref.nsigl_u(i, nt) = pqmc::ranf(s) > 0.5 ? -1 : 1;
  }
  EXPECT_TRUE(b.nsigl_u == ref.nsigl_u) << "rank " << rank;
  EXPECT_TRUE(b.nsigl_k == ref.nsigl_k) << "rank " << rank;

  // The chain continues from its seed advanced by ltrot (lq nfam + ndim) draws.
  int advanced = listed_seed(rank);
  for (int n = 0; n < b.ltrot * (b.lq * b.nfam + b.ndim); ++n) pqmc::ranf(advanced);
  EXPECT_EQ(iseed, advanced) << "rank " << rank;

  int minus = 0;
  for (std::size_t n = 0; n < b.nsigl_u.size(); ++n) minus += b.nsigl_u.data()[n] == -1;
  for (std::size_t n = 0; n < b.nsigl_k.size(); ++n) minus += b.nsigl_k.data()[n] == -1;
  EXPECT_GT(minus, 0);  // both signs occur
  EXPECT_LT(minus, static_cast<int>(b.nsigl_u.size() + b.nsigl_k.size()));
}

// The long-period generator of rank r after a rank-dependent number of draws.
pqmc::LongRng rank_generator(int r) {
  pqmc::LongRng g(2024 + 2 * r);
  for (int n = 0; n < 17 * r + 3; ++n) g.uniform();
  return g;
}

// The block of a rank under rng = 1: the marker, the word count, the words (the bits of each as a
// signed integer), then the fields as in the default block.
std::vector<std::string> expected_long_block(const Blockc& b, const pqmc::LongRng& g) {
  const auto w = g.state();
  std::vector<std::string> lines{"-2147483648", std::to_string(w.size())};
  for (std::uint32_t x : w) lines.push_back(std::to_string(static_cast<std::int32_t>(x)));
  const auto fields = expected_block(b, 0);
  lines.insert(lines.end(), fields.begin() + 1, fields.end());
  return lines;
}

// rng = 1: confout holds every rank's generator state; read back as confin it restores every
// rank's stream and fields exactly, and the checkpoint writes the same bytes as confout. A random
// start seeds each rank's generator from its line of seeds and draws the fields in the order of
// the default generator.
TEST(Config, LongPeriodStateRoundTripsThroughConfout) {
  SharedScratchDir dir;
  const auto p = small_params();
  const int rank = world_rank(), nproc = world_size();
  Blockc b;
  pqmc::testing::make_state(b, p, false);
  int unused = 0;
  rank_config(b, rank, unused);
  const pqmc::LongRng g = rank_generator(rank);
  pqmc::outconfc(b, g);
  const pqmc::FileDigest digest = pqmc::checkpoint_config(b, g);

  if (rank == 0) {
    std::vector<std::string> expect;
    for (int r = 0; r < nproc; ++r) {
      Blockc ref;
      pqmc::testing::make_state(ref, p, false);
      rank_config(ref, r, unused);
      const auto blk = expected_long_block(ref, rank_generator(r));
      expect.insert(expect.end(), blk.begin(), blk.end());
    }
    const auto lines = read_lines("confout");
    ASSERT_EQ(lines.size(), expect.size());
    for (std::size_t n = 0; n < lines.size(); ++n)
      ASSERT_EQ(lines[n], expect[n]) << "line " << n + 1;
    EXPECT_EQ(read_file("confout.tmp"), read_file("confout"));
    EXPECT_TRUE(digest == pqmc::digest_of_file("confout"));
    fs::copy_file("confout", "confin");
  }
  MPI_Barrier(MPI_COMM_WORLD);

  Blockc back;
  pqmc::testing::make_state(back, p, false);
  pqmc::LongRng h;
  if (rank == 0) ::testing::internal::CaptureStdout();
  pqmc::inconfc(back, h);
  if (rank == 0) ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(h == g) << "rank " << rank;
  pqmc::LongRng next = g;
  for (int n = 0; n < 5; ++n) EXPECT_EQ(h.uniform(), next.uniform()) << "rank " << rank;
  EXPECT_TRUE(back.nsigl_u == b.nsigl_u) << "rank " << rank;
  EXPECT_TRUE(back.nsigl_k == b.nsigl_k) << "rank " << rank;

  // Random start.
  if (rank == 0) {
    write_file("confin", "0\n");
    std::string seeds;
    for (int r = 0; r < nproc; ++r) seeds += std::to_string(listed_seed(r)) + "\n";
    write_file("seeds", seeds);
  }
  MPI_Barrier(MPI_COMM_WORLD);
  pqmc::LongRng started;
  pqmc::inconfc(back, started);
  Blockc ref;
  pqmc::testing::make_state(ref, p, false);
  pqmc::LongRng s(listed_seed(rank));
  for (int nt = 1; nt <= ref.ltrot; ++nt) {
    for (int bb = 1; bb <= ref.lq; ++bb)
      for (int f = 1; f <= ref.nfam; ++f) ref.nsigl_k(bb, f, nt) = pqmc::ranf(s) > 0.5 ? -1 : 1;
    for (int i = 1; i <= ref.ndim; ++i) ref.nsigl_u(i, nt) = pqmc::ranf(s) > 0.5 ? -1 : 1;
  }
  EXPECT_TRUE(back.nsigl_u == ref.nsigl_u) << "rank " << rank;
  EXPECT_TRUE(back.nsigl_k == ref.nsigl_k) << "rank " << rank;
  EXPECT_TRUE(started == s) << "rank " << rank;
}

// Bad input: rank 0 reads and checks the whole file before it sends a block, so every rank ends
// with the same collective refusal and none receives a part of a block rank 0 had not checked.

struct BadInput {
  const char* name;
  std::function<void(const std::vector<std::string>&, int)> make_files;  // (good confin, nproc)
  std::vector<std::string> message_parts;  // "%R" stands for the last rank
  bool long_rng = false;                   // read with rng = 1
};

std::vector<std::string> with_line(std::vector<std::string> lines, std::size_t n,
                                   const std::string& text) {
  lines.at(n) = text;
  return lines;
}

TEST(Config, BadInputStopsEveryRankWithAClearMessage) {
  const auto p = small_params();
  const int rank = world_rank(), nproc = world_size();
  const int last = nproc - 1;
  Blockc shape;
  pqmc::testing::make_state(shape, p, false);
  const int blk = block_lines(shape);
  const std::size_t last_start = static_cast<std::size_t>(last * blk);  // first line of last block
  const std::size_t u_line =
      last_start + 1 + (shape.ndim + shape.lq * shape.nfam) + 4;  // slice 2, i = 5
  const std::size_t k_line = last_start + 1 + shape.ndim + 5;     // slice 1, bond 2, family 3
  const std::string R = std::to_string(last);

  std::vector<BadInput> cases = {
      {"missing confin", [](const auto&, int) {}, {"cannot open confin"}},
      {"missing seeds",
       [](const auto&, int) { write_file("confin", "0\n"); },
       {"cannot open seeds"}},
      {"seeds one line short",
       [](const auto&, int n) {
         write_file("confin", "0\n");
         std::string s;
         for (int r = 0; r < n - 1; ++r) s += std::to_string(17 + 2 * r) + "\n";
         write_file("seeds", s);
       },
       {"seeds", "rank %R", "seed", "end of file"}},
      {"confin ends inside the U fields",
       [&](const auto& good, int) {
         write_file("confin", join_lines(std::vector<std::string>(
                                  good.begin(), good.begin() + static_cast<long>(u_line))));
       },
       {"confin", "block of rank %R", "nsigl_u", "line " + std::to_string(u_line), "end of file"}},
      {"confin ends before a block",
       [&](const auto& good, int) {
         write_file("confin", join_lines(std::vector<std::string>(
                                  good.begin(), good.begin() + static_cast<long>(last_start))));
       },
       {"confin", "block of rank %R", "seed", "end of file"}},
      {"field value 3",
       [&](const auto& good, int) {
         write_file("confin", join_lines(with_line(good, k_line, "3")));
       },
       {"confin", "block of rank %R", "line " + std::to_string(k_line + 1), "nsigl_k(2, 3, 1)",
        "3"}},
      {"field value 0",
       [&](const auto& good, int) {
         write_file("confin", join_lines(with_line(good, u_line, "0")));
       },
       {"confin", "block of rank %R", "line " + std::to_string(u_line + 1), "nsigl_u(5, 2)"}},
      {"field value -3",
       [&](const auto& good, int) {
         write_file("confin", join_lines(with_line(good, u_line, "-3")));
       },
       {"confin", "nsigl_u(5, 2)", "-3"}},
      {"text in a field",
       [&](const auto& good, int) {
         write_file("confin", join_lines(with_line(good, k_line, "1.0")));
       },
       {"confin", "block of rank %R", "line " + std::to_string(k_line + 1), "nsigl_k"}},
  };

  // Seeds the generator cannot use: 0 (every draw 0), and one rank's seed given twice.
  cases.push_back({"seed 0",
                   [](const auto&, int n) {
                     write_file("confin", "0\n");
                     std::string s = "0\n";
                     for (int r = 1; r < n; ++r) s += std::to_string(17 + 2 * r) + "\n";
                     write_file("seeds", s);
                   },
                   {"seeds, line 1: seed 0 of rank 0", "0 modulo 2^31"}});
  if (nproc > 1)
    cases.push_back({"the last rank's seed is rank 0's",
                     [](const auto&, int n) {
                       write_file("confin", "0\n");
                       std::string s;
                       for (int r = 0; r < n - 1; ++r) s += std::to_string(17 + 2 * r) + "\n";
                       write_file("seeds", s + "17\n");
                     },
                     {"seeds, line " + std::to_string(nproc) + ": seed 17 of rank %R",
                      "is the seed of rank 0 (line 1)", "identical chains"}});

  // A generator of the other kind than the run's is refused at the first such block, and so are a
  // state of another word count and a state another rank has.
  std::vector<std::string> long_file;   // the whole file under rng = 1
  std::vector<std::size_t> long_start;  // first line of every block
  for (int r = 0; r < nproc; ++r) {
    Blockc ref;
    pqmc::testing::make_state(ref, p, false);
    int unused = 0;
    rank_config(ref, r, unused);
    long_start.push_back(long_file.size());
    const auto lines = expected_long_block(ref, rank_generator(r));
    long_file.insert(long_file.end(), lines.begin(), lines.end());
  }
  const std::size_t long_last = long_start.back();
  auto long_lines_before = [&](std::size_t n) {
    return std::vector<std::string>(long_file.begin(), long_file.begin() + static_cast<long>(n));
  };
  cases.push_back(
      {"a long-period block without rng = 1",
       [&](const auto& good, int) {
         std::vector<std::string> f(good.begin(), good.begin() + static_cast<long>(last_start));
         f.insert(f.end(), long_file.begin() + static_cast<long>(long_last), long_file.end());
         write_file("confin", join_lines(f));
       },
       {"confin, line " + std::to_string(last_start + 1) + ": the block of rank %R",
        "state of the long-period generator", "add the line 'rng = 1'"}});
  cases.push_back({"a seed block with rng = 1",
                   [](const auto& good, int) { write_file("confin", join_lines(good)); },
                   {"confin, line 1: the block of rank 0 holds the seed", "sets rng = 1",
                    "remove the line 'rng = 1'"},
                   true});
  cases.push_back({"another word count with rng = 1",
                   [&](const auto&, int) {
                     write_file("confin", join_lines(with_line(long_file, long_last + 1, "624")));
                   },
                   {"confin, line " + std::to_string(long_last + 2) + ": the block of rank %R",
                    "gives 624 words of generator state"},
                   true});
  // The twin of seed 0: a state whose numbers are all zero (the position word kept) draws only 0.
  cases.push_back({"an all-zero state with rng = 1",
                   [&](const auto&, int) {
                     auto f = long_file;
                     const std::size_t words = rank_generator(0).state().size();
                     for (std::size_t i = 0; i + 2 < words; ++i) f.at(long_last + 2 + i) = "0";
                     write_file("confin", join_lines(f));
                   },
                   {"confin, line " + std::to_string(long_last + 1) + ": the block of rank %R",
                    "a state of the long-period generator that is all zeros", "every draw would be 0"},
                   true});
  if (nproc > 1) {
    cases.push_back({"the last rank's block of the default generator with rng = 1",
                     [&](const auto& good, int) {
                       auto f = long_lines_before(long_last);
                       f.insert(f.end(), good.begin() + static_cast<long>(last_start), good.end());
                       write_file("confin", join_lines(f));
                     },
                     {"confin, line " + std::to_string(long_last + 1) + ": the block of rank %R",
                      "of the default generator"},
                     true});
    cases.push_back(
        {"the last rank's state is rank 0's",
         [&](const auto&, int) {
           auto f = long_lines_before(long_last);
           const auto w0 = rank_generator(0).state();
           f.push_back(long_file[long_last]);
           f.push_back(long_file[long_last + 1]);
           for (std::uint32_t x : w0) f.push_back(std::to_string(static_cast<std::int32_t>(x)));
           f.insert(f.end(), long_file.begin() + static_cast<long>(long_last + 2 + w0.size()),
                    long_file.end());
           write_file("confin", join_lines(f));
         },
         {"the generator state of rank %R is that of rank 0 (line 1)", "identical chains"},
         true});
  }

  const auto good = expected_file(p, nproc);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedScratchDir dir;
    if (rank == 0) c.make_files(good, nproc);
    MPI_Barrier(MPI_COMM_WORLD);
    const bool confin_there = fs::exists("confin"), seeds_there = fs::exists("seeds");
    MPI_Barrier(MPI_COMM_WORLD);

    Blockc b;
    pqmc::testing::make_state(b, p, false);
    int iseed = 0;
    pqmc::LongRng g;
    // Rank 0 checks the whole file before it sends any block: every rank gets the same
    // collective refusal, and none is left waiting for its block.
    std::string msg;
    bool collective = false;
    try {
      if (c.long_rng)
        pqmc::inconfc(b, g);
      else
        pqmc::inconfc(b, iseed);
    } catch (const pqmc::Error& e) {
      msg = e.what();
      collective = e.collective();
    }
    EXPECT_FALSE(msg.empty()) << "no error on rank " << rank;
    EXPECT_TRUE(collective) << "rank " << rank;
    for (std::string part : c.message_parts) {
      if (auto at = part.find("%R"); at != std::string::npos) part.replace(at, 2, R);
      EXPECT_NE(msg.find(part), std::string::npos) << "'" << part << "' not in: " << msg;
    }
    // No file is created by reading.
    if (rank == 0) {
      EXPECT_EQ(fs::exists("confin"), confin_there);
      EXPECT_EQ(fs::exists("seeds"), seeds_there);
    }
  }
}

// Write failures of confout: the old file stays as it was. Rank 0 stops before it has collected
// the other ranks' messages, so these run in a world of one rank only.
TEST(Config, WriteFailureLeavesTheOldConfout) {
  if (world_size() > 1) GTEST_SKIP() << "needs a world of one rank";
  SharedScratchDir dir;
  Blockc b;
  pqmc::testing::make_state(b, small_params(), false);
  int iseed = 0;
  rank_config(b, 0, iseed);
  const std::string old = "old configuration\n";
  write_file("confout", old);

  // The temporary file cannot be created.
  fs::create_directory("confout.tmp");
  try {
    pqmc::outconfc(b, iseed);
    ADD_FAILURE() << "no error";
  } catch (const pqmc::Error& e) {
    EXPECT_NE(std::string(e.what()).find("confout.tmp"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_file("confout"), old);
  fs::remove("confout.tmp");

  // The disk is full: every write fails.
  if (fs::exists("/dev/full")) {
    fs::create_symlink("/dev/full", "confout.tmp");
    try {
      pqmc::outconfc(b, iseed);
      ADD_FAILURE() << "no error";
    } catch (const pqmc::Error& e) {
      EXPECT_NE(std::string(e.what()).find("cannot write confout.tmp"), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(read_file("confout"), old);
    EXPECT_FALSE(fs::is_symlink("confout.tmp"));  // the failed temporary is removed
  }
}

}  // namespace
