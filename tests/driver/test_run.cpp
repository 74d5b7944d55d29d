// End-to-end runs of the whole chain on tiny lattices: free limit, fixed fields against dense
// slice products, continuation bit for bit, measurement counts, multi-rank averaging.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/fixture.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "driver/bins.hpp"
#include "driver/startup.hpp"
#include "driver/sweeps.hpp"
#include "measure/block_obs.hpp"
#include "measure/output.hpp"
#include "model/salph.hpp"
#include "propagation/mymats.hpp"

using namespace pqmc;
using namespace pqmc::testing;
namespace fs = std::filesystem;

namespace {

int rank() {
  int r = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &r);
  return r;
}
int nproc() {
  int n = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &n);
  return n;
}

// paramC_sets text
std::string params(double beta, int ltrot, int quench, int nwrap, double rhub1, double rhub2,
                   double rj, int nbin, int nsweep, int nlx, int nly, double twistx, int n_sun,
                   int ne) {
  std::ostringstream os;
  os.precision(17);
  os << beta << ' ' << ltrot << ' ' << quench << ' ' << nwrap << " 1.0 " << rhub1 << ' ' << rhub2
     << ' ' << rj << '\n'
     << nbin << ' ' << nsweep << " 0 0\n"
     << nlx << ' ' << nly << " 1 " << twistx << ' ' << n_sun << ' ' << ne << '\n';
  return os.str();
}

// Writes the inputs of a random start (rank 0 only; followed by a barrier).
void write_inputs(const std::string& paramc) {
  if (rank() == 0) {
    write_file("paramC_sets", paramc);
    write_file("confin", "0\n");
    std::string seeds;
    for (int r = 0; r < std::max(8, nproc()); ++r)  // one seed per rank
      seeds += std::to_string(98765 + 1237 * r) + "\n";
    write_file("seeds", seeds);
  }
  MPI_Barrier(MPI_COMM_WORLD);
}

// The whole program in this process, in the current directory.
void run_here() {
  RunLog log;
  run_program(log);
  MPI_Barrier(MPI_COMM_WORLD);
}

// Start-up and model set-up from a parameter text, without bins (for runs driven by the test).
struct Chain : RunState {
  RunLog log;
  explicit Chain(const std::string& paramc) {
    write_inputs(paramc);
    SetupOptions opt;
    opt.params = paramc;
    setup_run(*this, log, opt);
  }
};

// The message of the first parameter rule a parameter text breaks; empty when it breaks none.
std::string rule_message(const std::string& paramc) {
  Blockc b;
  int ntdm = 0;
  std::istringstream in(paramc);
  read_paramc(in, "paramC_sets", b, ntdm);
  try {
    check_params(b, ntdm);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

std::vector<double> column_of_reals(const fs::path& file) {
  std::vector<double> v;
  for (const auto& l : read_lines(file)) v.push_back(std::stod(l));
  return v;
}

}  // namespace

TEST(Run, FreeLimitIsDeterministicAndMatchesDenseProjection) {
  SharedScratchDir dir("free");
  Chain c(params(2.0, 8, 0, 2, 0.0, 0.0, 0.0, 1, 2, 2, 3, 0.2, 2, 6));
  const CMat G = dense_green(c.b, c.b.ltrot_me);
  downward_pass(c.b, c.o, c.p);
  EXPECT_LT(max_abs_diff(c.b.grup, G), 1e-12);
  upward_pass(c.b, c.o, c.p);
  EXPECT_LT(max_abs_diff(c.b.grup, G), 1e-12);

  // The estimators of the written files, evaluated on the dense G: double occupancy and the
  // zz structure factor of orbital pair (1,1) at Q = 0.
  const Blockc& b = c.b;
  auto Cm = [&](int i, int j) { return (i == j ? 1.0 : 0.0) - G(j, i); };
  auto s = [&](int i) { return b.nlist(i, 3) == 1 ? -1.0 : 1.0; };
  double dbl = 0;
  for (int i = 1; i <= b.ndim; ++i) dbl += (std::conj(G(i, i)) * Cm(i, i)).real() / b.ndim;
  cplx afm = 0;
  for (int i = 1; i <= b.ndim; i += 2)
    for (int j = 1; j <= b.ndim; j += 2) {
      const cplx Bi = Cm(i, i) - std::conj(G(i, i)), Bj = Cm(j, j) - std::conj(G(j, j));
      afm += Bi * Bj + Cm(i, j) * G(i, j) +
             s(i) * s(j) * std::conj(Cm(i, j)) * s(i) * s(j) * std::conj(G(i, j));
    }
  const double afm11 = afm.real() / (b.lq * b.lq);

  run_here();
  // A second run in the same directory, a new chain (seeds no rank used yet), appends its bin
  // after the first; with the first seeds again it would repeat the chain and is refused.
  if (rank() == 0) {
    std::string fresh;
    for (int r = 0; r < nproc(); ++r) fresh += std::to_string(98765 + 1237 * (r + 8)) + "\n";
    write_file("seeds", fresh);
  }
  MPI_Barrier(MPI_COMM_WORLD);
  run_here();
  if (rank() == 0) {
    const auto d = column_of_reals("double");
    const auto a = column_of_reals("AFMzz11");
    ASSERT_EQ(d.size(), 2u);
    ASSERT_EQ(a.size(), 2u);
    for (int k = 0; k < 2; ++k) {
      EXPECT_NEAR(d[k], dbl, 1e-12);
      EXPECT_NEAR(a[k], afm11, 1e-6 * std::abs(afm11) + 1e-7);
    }
  }
}

TEST(Run, FieldsHeldFixedGiveTheDenseGreenFunctionInBothPasses) {
  SharedScratchDir dir("fixed");
  // Hubbard ramp, J term, non-square lattice, attractive start of the ramp.
  Chain c(params(1.6, 8, 2, 2, -1.0, 3.0, 0.7, 1, 1, 3, 2, 0.1, 2, 5));
  random_fields(c.b, 17 + rank());
  initial_propagation(c.b, c.p);
  c.p.upd.reject_all = true;
  const auto fields_u = c.b.nsigl_u;
  const auto fields_k = c.b.nsigl_k;
  const CMat G = dense_green(c.b, c.b.ltrot_me);
  const double scale = max_abs(G);
  downward_pass(c.b, c.o, c.p);
  const CMat G_down = c.b.grup;
  upward_pass(c.b, c.o, c.p);
  EXPECT_LT(max_abs_diff(G_down, G), 1e-10 * scale);
  EXPECT_LT(max_abs_diff(c.b.grup, G), 1e-10 * scale);
  EXPECT_TRUE(c.b.nsigl_u == fields_u);
  EXPECT_TRUE(c.b.nsigl_k == fields_k);
  EXPECT_EQ(c.p.nobs, 2);
}

TEST(Run, EverySweepMeasuresTwiceAndUpdatesRun) {
  SharedScratchDir dir("count");
  Chain c(params(1.0, 6, 0, 3, 4.0, 4.0, 0.5, 1, 3, 2, 2, 0.01, 2, 4));
  for (int k = 0; k < 3; ++k) sweep(c.b, c.o, c.p);
  EXPECT_EQ(c.p.nobs, 6);
  // Two passes of 6 slices: 12 calls of the Hubbard update and 36 of the J update.
  EXPECT_EQ(c.b.obs(28), cplx(36, 0));
  EXPECT_EQ(c.b.obs(30), cplx(108, 0));
}

// The option nwin adds a sample at every boundary of the window around the centre and leaves
// the chain as it is: the fields, the stream and the state match the run without it.
TEST(Run, WindowOptionSamplesEveryBoundaryAroundTheCentreAndLeavesTheChain) {
  SharedScratchDir dir("window");
  const std::string pc = params(1.2, 12, 0, 3, 4.0, 4.0, 0.5, 1, 3, 2, 2, 0.01, 2, 4);
  Chain plain(pc), wide(pc + "nwin = 2\n");
  EXPECT_EQ(wide.b.nwin, 2);
  for (int k = 0; k < 3; ++k) {
    sweep(plain.b, plain.o, plain.p);
    sweep(wide.b, wide.o, wide.p);
  }
  EXPECT_EQ(plain.p.nobs, 6);
  EXPECT_EQ(wide.p.nobs, 30);  // 2 passes x 5 boundaries x 3 sweeps
  EXPECT_TRUE(wide.b.nsigl_u == plain.b.nsigl_u);
  EXPECT_TRUE(wide.b.nsigl_k == plain.b.nsigl_k);
  EXPECT_EQ(wide.p.iseed, plain.p.iseed);
  EXPECT_TRUE(wide.p.UR == plain.p.UR);
  // the window reaches the slices next to both ends, and no further
  for (const auto& [text, message] :
       {std::pair{"nwin = 5\n", ""}, {"nwin = 6\n", "paramC_sets: nwin = 6: must be at most"},
        {"nwin = -1\n", "paramC_sets: nwin = -1: must not be negative"}}) {
    const std::string got = rule_message(pc + text);
    EXPECT_EQ(got.substr(0, std::string(message).size()), message) << text;
  }
}

// The stream check: a plan beyond 1 % of a seed's cycle is named with the sweep where the stream
// repeats; below it, or for odd seeds and a short plan, nothing is said.
TEST(Run, StreamCheckWarnsWhenAPlanUsesMoreThanOnePercentOfTheCycle) {
  SharedScratchDir dir("streams");
  Chain c(params(1.0, 6, 0, 3, 4.0, 4.0, 0.5, 1, 3, 2, 2, 0.01, 2, 4));
  const long long per_sweep = draws_per_sweep(c.b);
  EXPECT_EQ(per_sweep, 2LL * 6 * 2 * (c.b.ndim + 3 * c.b.lq));
  const std::vector<SeedSource> seeds = {{0, 1000021, "seeds", 1}, {1, 1000020, "seeds", 2}};
  // 1 % of 2^27 draws is 1342177.28: the even seed's cycle, one sweep on either side
  for (const auto& [sweeps, warned] : {std::pair{1342177 / per_sweep, false}, {1342177 / per_sweep + 1, true}}) {
    c.b.nbin = 1;
    c.b.nsweep = static_cast<int>(sweeps);
    std::ostringstream os;
    RunLog log;
    log.attach(os);
    check_streams(c.b, seeds, log);
    EXPECT_EQ(os.str().find("rank 0"), std::string::npos) << os.str();
    EXPECT_EQ(os.str().find("Warning: rank 1 (seed 1000020, seeds line 2): its random stream repeats "
                            "after 134217728 draws, in sweep " +
                            std::to_string((1LL << 27) / per_sweep + 1)) != std::string::npos,
              warned)
        << os.str();
  }
}

// A run that continues a chain counts the chain's draws: the 1 % rule applies to the whole
// chain, and the warning names the sweep of the chain, and of this run, where its stream comes
// back to the chain's start (numbers of the default generator: seed 2^7 3 has a cycle of 2^22
// draws, 3 2^14 one of 2^15).
TEST(Run, StreamCheckOfAContinuationCountsTheDrawsOfTheWholeChain) {
  SharedScratchDir dir("chain_streams");
  Chain c(params(1.0, 6, 0, 3, 4.0, 4.0, 0.5, 1, 3, 2, 2, 0.01, 2, 4));
  const long long per_sweep = draws_per_sweep(c.b), start = start_draws(c.b);
  ASSERT_EQ(start, 6LL * (c.b.lq * 3 + c.b.ndim));
  struct Case {
    int seed;
    long long sweeps_before;
    int nsweep;
    std::string said;  // empty: no warning
  };
  const long long at22 = ((1LL << 22) - start) / per_sweep + 1, at15 = ((1LL << 15) - start) / per_sweep + 1;
  const std::vector<Case> cases = {
      // this run alone stays below 1 % of the cycle, the chain does not
      {384, 80, 10, "in sweep " + std::to_string(at22) + " of the chain (sweep " +
                        std::to_string(at22 - 80) + " of this run, beyond the 10 sweeps it plans)"},
      {384, 10, 10, ""},
      {49152, 10, 80, "in sweep " + std::to_string(at15) + " of the chain (sweep " +
                          std::to_string(at15 - 10) + " of this run)"},
      {49152, 100, 1, "in sweep " + std::to_string(at15) + " of the chain, before this run"},
      {1000021, 10, 10, ""},
  };
  for (const auto& cs : cases) {
    c.b.nbin = 1;
    c.b.nsweep = cs.nsweep;
    std::ostringstream os;
    RunLog log;
    log.attach(os);
    const ChainDraws before{cs.sweeps_before, start + cs.sweeps_before * per_sweep};
    check_streams(c.b, {{0, cs.seed, "confin", 1}}, log, before);
    const std::string what = std::to_string(cs.seed) + " after " + std::to_string(cs.sweeps_before);
    if (cs.said.empty()) {
      EXPECT_EQ(os.str(), "") << what;
      continue;
    }
    EXPECT_NE(os.str().find("Warning: rank 0 (seed " + std::to_string(cs.seed) +
                            ", confin line 1): its random stream repeats after"),
              std::string::npos)
        << os.str();
    EXPECT_NE(os.str().find(cs.said), std::string::npos) << what << ": " << os.str();
    EXPECT_NE(os.str().find("the chain drew " + std::to_string(before.draws) + " numbers in its " +
                            std::to_string(cs.sweeps_before) + " sweeps before this run"),
              std::string::npos)
        << os.str();
  }
}

// An odd number of flavours with the Hubbard coupling on anywhere (here only at the centre of a
// ramp) is warned about; even N, or odd N without U, is not.
TEST(Run, OddFlavourCountWithHubbardIsWarnedAbout) {
  SharedScratchDir dir("odd_n");
  for (const auto& [n, u1, u2, warned] : {std::tuple{3, 0.0, 2.0, true},
                                          {3, 0.0, 0.0, false},
                                          {2, 4.0, 4.0, false},
                                          {5, 1.0, 1.0, true}}) {
    Chain c(params(1.0, 6, 2, 3, u1, u2, 0.5, 1, 3, 2, 2, 0.01, n, 4));
    std::ostringstream os;
    RunLog log;
    log.attach(os);
    check_flavours(c.b, log);
    const bool said =
        os.str().find("Warning: N = " + std::to_string(n) +
                      " flavours is odd and the Hubbard coupling is on") != std::string::npos;
    EXPECT_EQ(said, warned && rank() == 0) << n << ", U " << u1 << " -> " << u2 << ": " << os.str();
  }
}

// The fused order proposes every field once per slice and pass with two draws each, as the
// default order does: after two sweeps the long-period generator stands where the count says.
TEST(Run, FusedOrderDrawsAsManyNumbersAsTheDefaultOrder) {
  SharedScratchDir dir("fused_draws");
  Chain c(params(1.0, 6, 0, 3, 4.0, 4.0, 0.5, 1, 3, 2, 2, 0.01, 2, 4) + "rng = 1\norder = 1\n");
  ASSERT_EQ(c.b.order, 1);
  for (int k = 0; k < 2; ++k) sweep(c.b, c.o, c.p);
  LongRng expect(98765 + 1237 * rank());
  const long long draws = c.b.ltrot * (c.b.lq * c.b.nfam + c.b.ndim) + 2 * draws_per_sweep(c.b);
  for (long long n = 0; n < draws; ++n) expect.uniform();
  EXPECT_TRUE(c.p.lrng == expect);
}

// rng = 1: every draw of the chain (random start and updates) comes from the rank's long-period
// generator and none from the seed of ranf; the stream check says nothing; other values are
// refused by the rule.
TEST(Run, LongPeriodGeneratorDrivesTheWholeChain) {
  SharedScratchDir dir("long_rng");
  const std::string pc = params(1.0, 6, 0, 3, 4.0, 4.0, 0.5, 1, 3, 2, 2, 0.01, 2, 4);
  Chain plain(pc), longc(pc + "rng = 1\n");
  EXPECT_EQ(longc.b.rng, 1);
  const int sweeps = 2;
  for (int k = 0; k < sweeps; ++k) {
    sweep(plain.b, plain.o, plain.p);
    sweep(longc.b, longc.o, longc.p);
  }
  EXPECT_EQ(longc.p.iseed, 0);
  EXPECT_FALSE(longc.b.nsigl_u == plain.b.nsigl_u && longc.b.nsigl_k == plain.b.nsigl_k);
  LongRng expect(98765 + 1237 * rank());
  const long long draws = longc.b.ltrot * (longc.b.lq * longc.b.nfam + longc.b.ndim) +
                          sweeps * draws_per_sweep(longc.b);
  for (long long n = 0; n < draws; ++n) expect.uniform();
  EXPECT_TRUE(longc.p.lrng == expect);

  // A plan far beyond 1 % of the default generator's cycle: a warning naming the option, and
  // nothing with the option.
  const std::vector<SeedSource> seeds = {{0, 1000020, "seeds", 1}};
  for (Chain* c : {&plain, &longc}) {
    c->b.nbin = 1;
    c->b.nsweep = 1000000;
    std::ostringstream os;
    RunLog log;
    log.attach(os);
    check_streams(c->b, seeds, log);
    if (c == &plain) {
      EXPECT_NE(os.str().find("repeats after 134217728 draws"), std::string::npos) << os.str();
      EXPECT_NE(os.str().find("'rng = 1' after the records of paramC_sets"), std::string::npos);
    } else {
      EXPECT_EQ(os.str(), "");
    }
  }

  for (const auto& [text, message] : {std::pair{"rng = 0\n", ""},
                                      {"rng = 2\n",
                                       "paramC_sets: rng = 2: must be 0 (the default "
                                       "generator) or 1 (the long-period generator)"},
                                      {"rng = -1\n", "paramC_sets: rng = -1: must be 0"}}) {
    const std::string got = rule_message(pc + text);
    EXPECT_EQ(got.substr(0, std::string(message).size()), message) << text;
    if (std::string(message).empty()) {
      EXPECT_EQ(got, "") << text;
    }
  }
}

// The benchmark's stage hook sees every stage of a pass once per occurrence and leaves the chain
// as it is without a hook, to the last bit.
TEST(Run, StageHookCountsStagesAndLeavesTheChainAlone) {
  struct Counter : PassHook {
    int n[7] = {};
    int intervals = 0;
    void stage(Stage s) override { ++n[s]; }
    void interval() override { ++intervals; }
  };
  SharedScratchDir dir("hook");
  const std::string pc = params(1.0, 6, 0, 3, 4.0, 4.0, 0.5, 1, 3, 2, 2, 0.01, 2, 4);
  Chain plain(pc), hooked(pc);
  Counter count;
  hooked.p.hook = &count;
  for (int k = 0; k < 2; ++k) {
    sweep(plain.b, plain.o, plain.p);
    sweep(hooked.b, hooked.o, hooked.p);
  }
  EXPECT_TRUE(hooked.b.nsigl_u == plain.b.nsigl_u);
  EXPECT_TRUE(hooked.b.nsigl_k == plain.b.nsigl_k);
  EXPECT_EQ(hooked.p.iseed, plain.p.iseed);
  EXPECT_TRUE(hooked.p.UR == plain.p.UR);
  EXPECT_TRUE(hooked.b.grup == plain.b.grup);
  // per sweep: 2 x 6 slices, 3 families, 2 stabilisation points per pass and the end of the
  // downward pass, 2 measurements
  EXPECT_EQ(count.n[PassHook::hop], 24);
  EXPECT_EQ(count.n[PassHook::upd_u], 24);
  EXPECT_EQ(count.n[PassHook::upd_j], 72);
  EXPECT_EQ(count.n[PassHook::meas], 4);
  EXPECT_EQ(count.n[PassHook::other], 24);
  EXPECT_EQ(count.intervals, 10);
}

TEST(Run, JOffLeavesItsAcceptanceAtZeroInTheLog) {
  SharedScratchDir dir("jzero");
  write_inputs(params(1.0, 4, 0, 2, 4.0, 4.0, 0.0, 2, 2, 2, 2, 0.01, 2, 4));
  run_here();
  if (rank() == 0) {
    const auto lines = read_lines("info");
    bool seen_j = false, seen_u = false;
    for (const auto& l : lines) {
      if (l.rfind("  Accep_J    :", 0) == 0) {
        seen_j = true;
        EXPECT_EQ(l, "  Accep_J    : 0.0");
      }
      if (l.rfind("  Accep_U    :", 0) == 0) {
        seen_u = true;
        EXPECT_GT(std::stod(l.substr(15)), 0.0);
      }
    }
    EXPECT_TRUE(seen_j && seen_u);
    EXPECT_EQ(lines.back().rfind(" Tot CPU time:", 0), 0u);
  }
}

TEST(Run, ContinuationWritesTheSameFilesBitForBit) {
  // Two bins in one run, against one bin followed by a continuation from confout.
  const std::string two = params(1.0, 8, 2, 4, 2.0, 4.0, 0.5, 2, 2, 2, 2, 0.01, 2, 4);
  const std::string one = params(1.0, 8, 2, 4, 2.0, 4.0, 0.5, 1, 2, 2, 2, 0.01, 2, 4);
  SharedScratchDir top("cont");
  const fs::path a = top.path() / "a", bdir = top.path() / "b";
  if (rank() == 0) fs::create_directories(a), fs::create_directories(bdir);
  MPI_Barrier(MPI_COMM_WORLD);

  fs::current_path(a);
  write_inputs(two);
  run_here();

  fs::current_path(bdir);
  write_inputs(one);
  run_here();
  if (rank() == 0) fs::copy_file("confout", "confin", fs::copy_options::overwrite_existing);
  MPI_Barrier(MPI_COMM_WORLD);
  run_here();

  if (rank() == 0) {
    int compared = 0;
    for (const auto& e : fs::directory_iterator(a)) {
      const std::string name = e.path().filename();
      if (name == "info" || name == "confin" || name == "paramC_sets" || name == "seeds") continue;
      EXPECT_EQ(read_file(e.path()), read_file(bdir / name)) << name;
      ++compared;
    }
    // the equal-time result files, confout and the run journal
    EXPECT_EQ(compared, static_cast<int>(result_files(0).size()) + 2);
    // confout holds one block per rank: a seed, then ltrot (ndim + 3 lq) fields.
    EXPECT_EQ(read_lines(a / "confout").size(), static_cast<std::size_t>(nproc() * (1 + 8 * 20)));
  }
  fs::current_path(top.path());
}

TEST(Run, RanksAverageTheirBins) {
  // Every rank runs its own chain (its own seed); the written bin is the mean of the ranks' bins.
  SharedScratchDir dir("ranks");
  Chain c(params(1.0, 4, 0, 2, 4.0, 4.0, 0.5, 1, 2, 2, 2, 0.01, 2, 4));
  init_obs(c.o);
  c.p.nobs = 0;
  for (int k = 0; k < 2; ++k) sweep(c.b, c.o, c.p);
  double mine = c.o.double_ocupy / c.p.nobs, sum = 0;
  MPI_Reduce(&mine, &sum, 1, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);
  preq(c.b, c.o, c.p.nobs, 1, c.log);
  MPI_Barrier(MPI_COMM_WORLD);
  if (rank() == 0) {
    const auto d = column_of_reals("double");
    ASSERT_EQ(d.size(), 1u);
    EXPECT_NEAR(d[0], sum / nproc(), 1e-15);
    EXPECT_NEAR(column_of_reals("density").at(0), 1.0, 1e-12);  // exactly 1 in every sample
  }
}
