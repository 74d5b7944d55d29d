// The pqmc program as users start it: bad input stops every rank with a clear message.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "checkpoint/journal.hpp"
#include "common/fixture.hpp"
#include "core/durable.hpp"

using namespace pqmc::testing;
namespace fs = std::filesystem;

namespace {

// Three records that start a run. The first gives beta 1.0, ltrot 4 and nwrap 2 (4 is a multiple
// of 2), the second nbin 1, nsweep 1, ltau 0 and ntdm 0, the third a 2 x 2 lattice with itwist 1,
// twistx 0.01 and ne 4. With nbin 1, a completed run adds one line to density, which the line
// counts in the tests below rely on.
const char* kGood = "1.0 4 0 2 1.0 4.0 4.0 0.5\n1 1 0 0\n2 2 1 0.01 2 4\n";

// Runs pqmc with np ranks in the current directory; returns the exit status.
int run_pqmc(int np, const std::string& args = "") {
  // The timeout turns a run whose ranks wait on each other into a nonzero status instead of a
  // stuck test suite, and --oversubscribe lets np exceed the slots of the machine. Both capture
  // files are overwritten by the next call, so a test has to read them before it starts pqmc
  // again.
  const std::string cmd = clean_env() + "timeout 60 " + std::string(PQMC_MPIRUN) + " --oversubscribe -np " +
                          std::to_string(np) + " " + PQMC_BIN + " " + args +
                          " >stdout.txt 2>stderr.txt";
  const int st = std::system(cmd.c_str());
  // std::system returns a wait status, not an exit code. A shell killed by a signal, or one that
  // could not be started (-1), has no exit code and maps to 128, so it cannot pass for success.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

bool contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// Every file of the current directory with its content, but for the captured output of pqmc.
std::map<std::string, std::string> snapshot() {
  // Keyed by file name, so two snapshots compare equal whatever order the directory is listed in.
  std::map<std::string, std::string> m;
  for (const auto& e : fs::directory_iterator(".")) {
    const std::string name = e.path().filename();
    // run_pqmc rewrites these two on every call, so keeping them would make a refused run look
    // like a change of the directory.
    if (name != "stdout.txt" && name != "stderr.txt") m[name] = read_file(e.path());
  }
  return m;
}

}  // namespace

TEST(Program, MissingParameterFileIsAClearErrorAndCreatesNothing) {
  ScratchDir dir("noparam");
  EXPECT_NE(run_pqmc(2), 0);
  EXPECT_TRUE(contains(read_file("stderr.txt"), "cannot open paramC_sets"));
  // Also catches an open mode that would create the missing file as a side effect.
  EXPECT_FALSE(fs::exists("paramC_sets"));
  EXPECT_FALSE(fs::exists("density"));
}

std::string repeated(const std::string& s, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += s;
  return out;
}

TEST(Program, BadInputStopsEveryRankWithTheMessage) {
  struct Case {
    std::string paramc, confin, in_stderr;
    bool in_info;
  };
  const std::vector<Case> cases = {
      {"1.0 4 0 3 1.0 4.0 4.0 0.5\n1 1 0 0\n2 2 1 0.01 2 4\n", "0\n",
       "paramC_sets: ltrot = 4: must be a multiple of nwrap = 3", true},
      {"1.0 4 0 2 1.0 4.0 4.0 0.5\n1 1 1 3\n2 2 1 0.01 2 4\n", "0\n",
       "NTDM is not a multiple of NOFRE", true},
      {"1.0 4 0 2 1.0 4.0 4.0 0.5\n1 1 zero 0\n2 2 1 0.01 2 4\n", "0\n",
       "paramC_sets: record 2, line 2: field ltau: 'zero' is not an integer", true},
      // a missing confin, with how to make one for a random start
      {kGood, "", "cannot open confin (No such file or directory): the configuration to start "
                  "from. For a random start from the seeds (one per rank) in seeds, make a confin "
                  "holding the line 0:  echo 0 > confin", false},
      {"0.0 4 0 2 1.0 4.0 4.0 0.5\n1 1 0 0\n2 2 1 0.01 2 4\n", "0\n",
       "paramC_sets: beta = 0.0: must be positive", true},
      // the window's rule, then its parameters
      {"1.0 4 0 2 1.0 4.0 4.0 0.5\n1 1 1 3\n2 2 1 0.01 2 4\n", "0\n",
       "NTDM is not a multiple of NOFRE\nparamC_sets: ntdm = 3: must be a multiple of nwrap = 2",
       false},
      // A block of confin that only rank 0 reads, after rank 0's own (8 x 4 Hubbard and
      // 4 x 3 x 4 J fields): rank 0 checks the whole file before it sends any block.
      {kGood, "4711\n" + repeated("1\n", 80) + "oops\n",
       "confin: block of rank 1, line 82: field seed: 'oops' is not an integer", false},
      // The same seed for ranks 0 and 1 of a random start.
      {kGood, "0\n", "seeds, line 2: seed 11 of rank 1 is the seed of rank 0", false},
  };
  for (const auto& c : cases) {
    ScratchDir dir("bad");
    write_file("paramC_sets", c.paramc);
    if (!c.confin.empty()) write_file("confin", c.confin);
    write_file("seeds", c.in_stderr.find("seed 11 of rank 1") != std::string::npos
                            ? "11\n11\n13\n"
                            : "11\n12\n13\n");
    // Every rank reaches these refusals: each ends through MPI_Finalize with status 1, and no
    // rank aborts the job (no abort banner of the launcher).
    EXPECT_EQ(run_pqmc(3), 1) << c.in_stderr;
    EXPECT_TRUE(contains(read_file("stderr.txt"), c.in_stderr)) << read_file("stderr.txt");
    EXPECT_FALSE(contains(read_file("stderr.txt") + read_file("stdout.txt"), "MPI_ABORT"))
        << read_file("stderr.txt");
    if (c.in_info) {
      EXPECT_TRUE(contains(read_file("info"), " " + c.in_stderr)) << read_file("info");
    }
    EXPECT_FALSE(fs::exists("density"));
    EXPECT_FALSE(fs::exists("confout"));
  }
}

TEST(Program, GoodRunFinishesWithStatusZero) {
  ScratchDir dir("good");
  write_file("paramC_sets", kGood);
  write_file("confin", "0\n");
  write_file("seeds", "11\n12\n");
  EXPECT_EQ(run_pqmc(2), 0) << read_file("stderr.txt");
  EXPECT_TRUE(contains(read_file("info"), " Tot CPU time:"));
  EXPECT_TRUE(contains(read_file("stderr.txt"), "bin 1/1 done"));
  EXPECT_TRUE(contains(read_file("stdout.txt"), "Number of nodes"));
  // One block per rank, holding a seed and then 20 fields for each of the 4 time slices: 2 x (1 +
  // 80) = 162 lines.
  EXPECT_EQ(read_lines("confout").size(), 2u * (1 + 4 * 20));
}

TEST(Program, HelpAndVersionNeedNoInput) {
  ScratchDir dir("help");
  EXPECT_EQ(run_pqmc(1, "--help"), 0);
  EXPECT_TRUE(contains(read_file("stdout.txt"), "usage: pqmc"));
  EXPECT_TRUE(contains(read_file("stdout.txt"), "--allow-rank-change"));
  EXPECT_EQ(run_pqmc(1, "--version"), 0);
  // The directory has no input files, and no log appears either: both options are answered before
  // a run begins.
  EXPECT_FALSE(fs::exists("info"));
}

// Strong coupling with too long a stabilisation interval: the propagation loses the state. The
// run says so and stops (nothing of the bin written, no NaN anywhere); a milder case only warns.
TEST(Program, StabilisationAccuracyWarnsAndStopsBeforeNumbersGoWrong) {
  struct Case {
    int nwrap;
    int status;  // 0: completes
    std::string in_stderr;
  };
  // ltrot = 400 is a multiple of 10, 20 and 200, so each row passes the rule on nwrap and only the
  // length of the interval differs between them.
  const std::vector<Case> cases = {
      {10, 0, ""},
      {20, 0, "above 1e-06): lower nwrap (now 20)"},
      {200, 1, "numerical instability: the Green function changed by"},
  };
  for (const auto& c : cases) {
    ScratchDir dir("stab");
    write_file("paramC_sets", "40.0 400 0 " + std::to_string(c.nwrap) +
                                  " 1.0 20.0 20.0 3.0\n1 5 0 0\n2 2 1 0.01 2 4\n");
    write_file("confin", "0\n");
    write_file("seeds", "7\n");
    const int st = run_pqmc(1);
    const std::string err = read_file("stderr.txt"), info = read_file("info");
    if (c.status == 0) {
      EXPECT_EQ(st, 0) << err;
    } else {
      EXPECT_NE(st, 0) << err;
    }
    if (c.in_stderr.empty()) {
      // An empty text asks for silence: stderr must not mention nwrap at all.
      EXPECT_FALSE(contains(err, "nwrap")) << err;
    } else {
      EXPECT_TRUE(contains(err, c.in_stderr)) << err;
      EXPECT_TRUE(contains(info, c.in_stderr)) << info;
    }
    // The closing summary is expected of completed runs only; the row with status 1 stops early.
    if (c.status == 0) {
      EXPECT_TRUE(contains(info, "Stabilisation, max |dG| mean, max :")) << info;
    }
    // Goes through the captured output and the stopped run's files as well, so an instability has
    // to be caught before a bad number is printed or saved.
    for (const auto& e : fs::directory_iterator("."))
      EXPECT_FALSE(contains(read_file(e.path()), "nan")) << e.path();
  }
}

TEST(Program, RefusedStartsChangeNothingAndFreshOnesStart) {
  struct Case {
    std::string what, paramc;
    std::map<std::string, std::string> files;  // besides paramC_sets, confin and seeds
    std::string in_stderr;                     // empty: the run starts
  };
  const std::vector<Case> cases = {
      {"arrays beyond the memory of a rank", "1.0 200000000 0 2 1.0 4.0 4.0 0.5\n1 1 0 0\n2 2 1 0.01 2 4\n",
       {}, "MiB of memory available to a rank"},
      {"bins of an earlier run and no journal", kGood, {{"den_tot", "(0.5,0.0)\n"}},
       "pqmc.journal is missing: this directory holds the output of an earlier run (den_tot)"},
      {"a configuration and no journal", kGood, {{"confout", "0\n"}},
       "pqmc.journal is missing: this directory holds the output of an earlier run (confout)"},
      {"inputs only", kGood, {}, ""},
      {"empty result files", kGood, {{"den_tot", ""}, {"AFMzz11", ""}, {"confout", ""}}, ""},
  };
  for (const auto& c : cases) {
    ScratchDir dir("refuse");
    write_file("paramC_sets", c.paramc);
    write_file("confin", "0\n");
    write_file("seeds", "11\n12\n");
    for (const auto& [name, text] : c.files) write_file(name, text);
    const auto before = snapshot();
    const int rc = run_pqmc(2);
    if (c.in_stderr.empty()) {
      EXPECT_EQ(rc, 0) << c.what << ": " << read_file("stderr.txt");
      EXPECT_EQ(read_lines("density").size(), 1u) << c.what;
      continue;
    }
    EXPECT_EQ(rc, 1) << c.what;  // every rank ends normally with status 1: no abort
    EXPECT_TRUE(contains(read_file("stderr.txt"), c.in_stderr)) << read_file("stderr.txt");
    EXPECT_FALSE(contains(read_file("stderr.txt"), "MPI_ABORT")) << read_file("stderr.txt");
    EXPECT_TRUE(snapshot() == before) << c.what << ": the directory changed";
  }
}

TEST(Program, ContinuationKeepsTheNumberOfRanksUnlessAllowed) {
  ScratchDir dir("ranks");
  write_file("paramC_sets", kGood);
  write_file("confin", "0\n");
  write_file("seeds", "11\n12\n");
  ASSERT_EQ(run_pqmc(2), 0) << read_file("stderr.txt");
  // Makes the next start a continuation: confin now holds the chains of two ranks, next to the
  // journal of the run that wrote them.
  fs::copy_file("confout", "confin", fs::copy_options::overwrite_existing);

  struct Case {
    int np;
    std::string in_stderr;
  };
  // One rank too few and one too many. Since a refused start leaves the directory alone, both
  // cases and the permitted run below begin from the same state.
  for (const Case& c : {Case{1, "the chains of rank 1 in confin would be dropped"},
                        Case{3, "confin holds no chains for rank 2"}}) {
    const auto before = snapshot();
    EXPECT_NE(run_pqmc(c.np), 0);
    const std::string err = read_file("stderr.txt");
    EXPECT_TRUE(contains(err, "which ran on 2 ranks; this one has " + std::to_string(c.np)))
        << err;
    EXPECT_TRUE(contains(err, c.in_stderr)) << err;
    EXPECT_TRUE(contains(err, "--allow-rank-change")) << err;
    EXPECT_TRUE(snapshot() == before) << c.np << " ranks: the directory changed";
  }

  // Asked for: one rank continues with the first chain, and says so.
  EXPECT_EQ(run_pqmc(1, "--allow-rank-change"), 0) << read_file("stderr.txt");
  EXPECT_TRUE(contains(read_file("stderr.txt"),
                       "--allow-rank-change: the run recorded in pqmc.journal had 2 ranks"));
  // One bin from the first run on two ranks and one from the continuation.
  EXPECT_EQ(read_lines("density").size(), 2u);
  // A single block is left, 1 + 80 = 81 lines, because the second chain was dropped.
  EXPECT_EQ(read_lines("confout").size(), 1u + 4 * 20);
}

// A chain of the fused order records it in the log, the journal and confout; a new chain started
// elsewhere from that confout in the default order says so, and runs.
TEST(Program, FusedOrderIsRecordedAndANewChainFromItSaysSo) {
  ScratchDir dir("order");
  // Options follow the three records, one to a line.
  write_file("paramC_sets", std::string(kGood) + "order = 1\n");
  write_file("confin", "0\n");
  write_file("seeds", "11\n12\n");
  ASSERT_EQ(run_pqmc(2), 0) << read_file("stderr.txt");
  EXPECT_TRUE(contains(read_file("info"), " Option order = 1 : fused visiting order"));
  // The newlines on both sides pin the entry to a whole line of the journal.
  EXPECT_TRUE(contains(read_file("pqmc.journal"), "\nparam order 1\n"));
  EXPECT_EQ(read_lines("confout").back(), "order 1");

  fs::create_directory("other");
  // The journal stays behind, which makes this a new chain and not a continuation. No seeds file
  // is written here; the blocks of confout begin with a seed for each rank.
  fs::copy_file("confout", "other/confin");
  fs::current_path("other");
  write_file("paramC_sets", kGood);
  ASSERT_EQ(run_pqmc(2), 0) << read_file("stderr.txt");
  const std::string note =
      "Note: confin was written by a chain with the fused visiting order "
      "(order = 1); this run proposes in the default order from its fields on.";
  EXPECT_TRUE(contains(read_file("stderr.txt"), note)) << read_file("stderr.txt");
  EXPECT_TRUE(contains(read_file("info"), note));
  // The default order leaves no entry, so a missing one stands for order 0.
  EXPECT_FALSE(contains(read_file("pqmc.journal"), "param order"));
  EXPECT_NE(read_lines("confout").back(), "order 1");
  fs::current_path("..");
}

TEST(Program, ContinuationKeepsThePhysicsOfTheRunItContinues) {
  ScratchDir dir("physics");
  write_file("paramC_sets", kGood);  // "1.0 4 0 2 1.0 4.0 4.0 0.5\n1 1 0 0\n2 2 1 0.01 2 4\n"
  write_file("confin", "0\n");
  write_file("seeds", "11\n12\n");
  ASSERT_EQ(run_pqmc(2), 0) << read_file("stderr.txt");
  fs::copy_file("confout", "confin", fs::copy_options::overwrite_existing);

  struct Case {
    std::string paramc, changes;  // changes empty: the continuation runs
  };
  // Each refused row is compared with the first run, since refusals change nothing; the accepted
  // row comes last because it moves the run on. It spells the same values with commas, D
  // exponents, a record spread over two lines and trailing words, and changes only nbin and
  // nsweep.
  const std::vector<Case> cases = {
      {"1.0 4 0 2 1.0 4.0 5.0 0.5\n1 1 0 0\n2 2 1 0.01 2 4\n", "(rhub2 4.0 -> 5.0)"},
      {"1.0 4 0 2 1.0 4.0 4.0 0.5\n1 1 1 2\n2 2 1 0.01 2 4\n", "(ltau 0 -> 1, ntdm 0 -> 2)"},
      {"1.0 4 0 2 1.0 4.0 4.0 0.5\n1 1 0 0\n2 2 1 0.02 2 4\n", "(twistx 0.01 -> 0.02)"},
      {"1.0 4 0 2 1.0 4.0 4.0 0.5\n1 1 0 0\n2 2 2 0.01 2 3\n", "(itwist 1 -> 2, ne 4 -> 3)"},
      // the visiting order makes another chain from the same configuration
      {std::string(kGood) + "order = 1\n", "(order 0 -> 1)"},
      // the same values written differently, and nbin, nsweep of record 2 free to change
      {"1.00D0, 4, 0, 2\n 1 4.0E0 4 5D-1 beta ltrot\n2 3 0 0\n2, 2, 1, 1.0e-2, 2, 4\n", ""},
  };
  for (const auto& c : cases) {
    write_file("paramC_sets", c.paramc);
    const auto before = snapshot();
    const int rc = run_pqmc(2);
    const std::string err = read_file("stderr.txt");
    if (c.changes.empty()) {
      EXPECT_EQ(rc, 0) << err;
      continue;
    }
    EXPECT_NE(rc, 0) << c.paramc;
    EXPECT_TRUE(contains(err, "changes the parameters of that run " + c.changes)) << err;
    EXPECT_TRUE(contains(err, "a new directory with this confout copied as its confin")) << err;
    EXPECT_TRUE(snapshot() == before) << c.changes << ": the directory changed";
  }
  // One bin from the first run and two from the accepted row, which sets nbin = 2.
  EXPECT_EQ(read_lines("density").size(), 1u + 2u);

  // A journal of an earlier pqmc records no parameters: continued without the check, with a note.
  pqmc::Journal j = pqmc::parse_journal(read_file("pqmc.journal"), "pqmc.journal");
  ASSERT_EQ(j.physics.size(), 16u);
  // Written back without its parameters, the journal looks like one that never recorded them.
  j.physics.clear();
  write_file("pqmc.journal", pqmc::format_journal(j));
  // The accepted continuation wrote a newer confout, which belongs with the journal as it now
  // stands.
  fs::copy_file("confout", "confin", fs::copy_options::overwrite_existing);
  // The change of rhub2 from 4.0 to 5.0 that was refused above; with nothing recorded to compare
  // against, it goes through.
  write_file("paramC_sets", cases[0].paramc);
  EXPECT_EQ(run_pqmc(2), 0) << read_file("stderr.txt");
  EXPECT_TRUE(contains(read_file("stderr.txt"), "did not record the parameters of the run"));
  // The run fills the parameters in again, so a later continuation has something to be checked
  // against.
  EXPECT_EQ(pqmc::parse_journal(read_file("pqmc.journal"), "pqmc.journal").physics.size(), 16u);
}
