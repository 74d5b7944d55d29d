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

// Bad input. Rank 0 throws while some ranks wait in their receives for a block that never comes;
// the test then sends those ranks a marker block itself, so nothing hangs. A rank that receives
// anything but the marker got a part of a block that rank 0 had not finished checking.
constexpr int marker_seed = -424242;

struct BadInput {
  const char* name;
  std::function<void(const std::vector<std::string>&, int)> make_files;  // (good confin, nproc)
  int first_waiting;                       // first rank left waiting; -1: the last rank
  std::vector<std::string> message_parts;  // "%R" stands for the last rank
};

std::vector<std::string> with_line(std::vector<std::string> lines, std::size_t n,
                                   const std::string& text) {
  lines.at(n) = text;
  return lines;
}

TEST(Config, BadInputStopsRankZeroWithAClearMessage) {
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
      {"missing confin", [](const auto&, int) {}, 1, {"cannot open confin"}},
      {"missing seeds",
       [](const auto&, int) { write_file("confin", "0\n"); },
       1,
       {"cannot open seeds"}},
      {"seeds one line short",
       [](const auto&, int n) {
         write_file("confin", "0\n");
         std::string s;
         for (int r = 0; r < n - 1; ++r) s += std::to_string(17 + 2 * r) + "\n";
         write_file("seeds", s);
       },
       -1,
       {"seeds", "rank %R", "seed", "end of file"}},
      {"confin ends inside the U fields",
       [&](const auto& good, int) {
         write_file("confin", join_lines(std::vector<std::string>(
                                  good.begin(), good.begin() + static_cast<long>(u_line))));
       },
       -1,
       {"confin", "block of rank %R", "nsigl_u", "line " + std::to_string(u_line), "end of file"}},
      {"confin ends before a block",
       [&](const auto& good, int) {
         write_file("confin", join_lines(std::vector<std::string>(
                                  good.begin(), good.begin() + static_cast<long>(last_start))));
       },
       -1,
       {"confin", "block of rank %R", "seed", "end of file"}},
      {"field value 3",
       [&](const auto& good, int) {
         write_file("confin", join_lines(with_line(good, k_line, "3")));
       },
       -1,
       {"confin", "block of rank %R", "line " + std::to_string(k_line + 1), "nsigl_k(2, 3, 1)",
        "3"}},
      {"field value 0",
       [&](const auto& good, int) {
         write_file("confin", join_lines(with_line(good, u_line, "0")));
       },
       -1,
       {"confin", "block of rank %R", "line " + std::to_string(u_line + 1), "nsigl_u(5, 2)"}},
      {"field value -3",
       [&](const auto& good, int) {
         write_file("confin", join_lines(with_line(good, u_line, "-3")));
       },
       -1,
       {"confin", "nsigl_u(5, 2)", "-3"}},
      {"text in a field",
       [&](const auto& good, int) {
         write_file("confin", join_lines(with_line(good, k_line, "1.0")));
       },
       -1,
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
                   1,
                   {"seeds, line 1: seed 0 of rank 0", "0 modulo 2^31"}});
  if (nproc > 1)
    cases.push_back({"the last rank's seed is rank 0's",
                     [](const auto&, int n) {
                       write_file("confin", "0\n");
                       std::string s;
                       for (int r = 0; r < n - 1; ++r) s += std::to_string(17 + 2 * r) + "\n";
                       write_file("seeds", s + "17\n");
                     },
                     -1,
                     {"seeds, line " + std::to_string(nproc) + ": seed 17 of rank %R",
                      "is the seed of rank 0 (line 1)", "identical chains"}});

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
    const int first_waiting = c.first_waiting < 0 ? last : c.first_waiting;
    if (rank == 0) {
      std::string msg;
      try {
        pqmc::inconfc(b, iseed);
      } catch (const pqmc::Error& e) {
        msg = e.what();
      }
      EXPECT_FALSE(msg.empty()) << "no error";
      for (std::string part : c.message_parts) {
        if (auto at = part.find("%R"); at != std::string::npos) part.replace(at, 2, R);
        EXPECT_NE(msg.find(part), std::string::npos) << "'" << part << "' not in: " << msg;
      }
      // No file is created by reading.
      EXPECT_EQ(fs::exists("confin"), confin_there);
      EXPECT_EQ(fs::exists("seeds"), seeds_there);
      if (!msg.empty()) {
        Blockc m;
        pqmc::testing::make_state(m, p, false);
        m.nsigl_u.fill(2);
        m.nsigl_k.fill(2);
        int ms = marker_seed;
        for (int r = std::max(first_waiting, 1); r < nproc; ++r) {
          MPI_Send(&ms, 1, MPI_INT, r, r, MPI_COMM_WORLD);
          MPI_Send(m.nsigl_u.data(), static_cast<int>(m.nsigl_u.size()), MPI_INT, r, r + 512,
                   MPI_COMM_WORLD);
          MPI_Send(m.nsigl_k.data(), static_cast<int>(m.nsigl_k.size()), MPI_INT, r, r + 1024,
                   MPI_COMM_WORLD);
        }
      }
    } else {
      pqmc::inconfc(b, iseed);
      if (rank >= first_waiting) {
        EXPECT_EQ(iseed, marker_seed) << "rank " << rank;
      } else {
        EXPECT_NE(iseed, marker_seed) << "rank " << rank;
      }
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
