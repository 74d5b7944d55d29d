// Stopped runs: killed (SIGKILL) inside a bin's output, inside a checkpoint or at random
// moments and resumed with pqmc-resume, a run ends with the files of the uninterrupted run, byte
// for byte; plus the journal's recovery rules and the nbin rewrite of pqmc-resume.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "common/fixture.hpp"
#include "core/blockc.hpp"
#include "core/error.hpp"
#include "checkpoint/journal.hpp"
#include "checkpoint/recovery.hpp"
#include "checkpoint/resume.hpp"
#include "core/files.hpp"
#include "core/params.hpp"
#include "measure/output.hpp"
#include "montecarlo/random.hpp"

using namespace pqmc;
using namespace pqmc::testing;
namespace fs = std::filesystem;

namespace {

// 2 x 2 cells, a ramp and the J term; four bins on two ranks, each bin a few hundredths of a
// second.
const char* kParams = "1.0 8 2 4 1.0 2.0 4.0 0.5\n4 200 0 0\n2 2 1 0.01 2 4\n";
constexpr int kRanks = 2;

bool contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

void write_inputs() {
  write_file("paramC_sets", kParams);
  write_file("confin", "0\n");
  write_file("seeds", "4711\n815\n");
}

// Exit status of a shell command (128 + signal when killed).
int sh(const std::string& cmd) {
  const int st = std::system((clean_env() + cmd).c_str());
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

std::string mpirun(const std::string& exe) {
  return "timeout 60 " + std::string(PQMC_MPIRUN) + " --oversubscribe -np " +
         std::to_string(kRanks) + " " + exe;
}

int run_pqmc() { return sh(mpirun(PQMC_BIN) + " >stdout.txt 2>stderr.txt"); }
int run_stop_at(long n) {
  return sh(mpirun(std::string(PQMC_STOP_AT) + " " + std::to_string(n)) +
            " >stdout.txt 2>stderr.txt");
}
int run_resume(const std::string& args = "") {
  return sh(std::string(PQMC_RESUME) + " " + args + " >resume.txt 2>&1");
}

// The documented way on after a stop: pqmc-resume, then pqmc unless nothing is left to do.
int resume_and_finish() {
  const int rc = run_resume();
  if (rc == 0) {
    EXPECT_EQ(run_pqmc(), 0) << read_file("stderr.txt");
  }
  return rc;
}

// Every process of session `sid` (the command and the ranks mpirun started), killed at once.
void kill_session(pid_t sid) {
  for (int round = 0; round < 200; ++round) {
    int alive = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "stat");
      std::string stat;
      std::getline(in, stat);
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      char state = 0;
      long ppid = 0, pgrp = 0, session = 0;
      rest >> state >> ppid >> pgrp >> session;
      if (session != sid || state == 'Z') continue;
      ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
      ++alive;
    }
    if (alive == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

struct Timed {
  bool killed = false;
  double t_file = -1, t_end = -1;  // seconds from the start
};

// Runs `cmd` in a session of its own; once `file` exists, waits `delay` seconds more (forever
// when negative) and then kills the whole session with SIGKILL, as a node failure would.
Timed run_killed(const std::string& cmd, const std::string& file, double delay) {
  using clock = std::chrono::steady_clock;
  const std::string full = clean_env() + cmd;
  const auto t0 = clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::execl("/bin/sh", "sh", "-c", full.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto since = [&] { return std::chrono::duration<double>(clock::now() - t0).count(); };
  Timed t;
  for (;;) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) break;
    if (t.t_file < 0 && fs::exists(file)) t.t_file = since();
    const bool hung = since() > 90;
    if (hung) ADD_FAILURE() << "run did not end: " << cmd;
    if (hung || (t.t_file >= 0 && delay >= 0 && since() >= t.t_file + delay)) {
      kill_session(pid);
      ::waitpid(pid, &st, 0);
      t.killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.t_end = since();
  return t;
}

std::vector<std::string> result_names(bool reweighted = false) {
  Blockc b;
  b.ltau = 0;
  return result_files(b.ltau, reweighted);
}

// The files the uninterrupted run leaves and a resumed one must reproduce byte for byte.
void expect_same_as(const fs::path& ref, bool with_journal, const std::string& what,
                    bool reweighted = false) {
  std::vector<std::string> names = result_names(reweighted);
  names.push_back("confout");
  if (with_journal) names.push_back(journal_file);
  for (const auto& n : names) {
    ASSERT_TRUE(fs::exists(ref / n)) << n;
    EXPECT_TRUE(read_file(n) == read_file(ref / n)) << what << ": " << n << " differs";
  }
  EXPECT_FALSE(fs::exists("confout.tmp")) << what;
  EXPECT_FALSE(fs::exists(journal_tmp_file)) << what;
}

std::map<std::string, std::string> snapshot() {
  std::map<std::string, std::string> m;
  for (const auto& e : fs::directory_iterator(".")) m[e.path().filename()] = read_file(e.path());
  return m;
}

// Stop points of an uninterrupted run, in order ("den_tot", "confout.tmp written", ...).
std::vector<std::string> stop_points() {
  std::vector<std::string> v;
  for (const auto& l : read_lines("stdout.txt")) {
    const auto colon = l.find(": ");
    if (l.rfind("stop point ", 0) == 0 && colon != std::string::npos)
      v.push_back(l.substr(colon + 2));
  }
  return v;
}

// Number (from 1) of the `occurrence`-th stop point called `name`.
long point_number(const std::vector<std::string>& points, const std::string& name, int occurrence) {
  for (std::size_t i = 0; i < points.size(); ++i)
    if (points[i] == name && --occurrence == 0) return static_cast<long>(i + 1);
  ADD_FAILURE() << "no stop point " << name;
  return 1;
}

class Restart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    top_ = new ScratchDir("restart");
    fs::create_directories("ref");
    fs::current_path("ref");
    write_inputs();
    const Timed t = run_killed(mpirun(PQMC_BIN) + " >stdout.txt 2>stderr.txt", journal_file, -1);
    ASSERT_TRUE(fs::exists("confout")) << read_file("stderr.txt");
    bins_time_ = t.t_end - t.t_file;
    fs::current_path(top_->path());
    fs::create_directories("list");
    fs::current_path("list");
    write_inputs();
    ASSERT_EQ(run_stop_at(0), 0) << read_file("stderr.txt");
    points_ = stop_points();
    // The listing run is the same program: its files are those of the reference.
    expect_same_as(top_->path() / "ref", true, "run with the stop points listed");
    fs::current_path(top_->path());
  }
  static void TearDownTestSuite() {
    delete top_;
    top_ = nullptr;
  }
  // A fresh run directory with the inputs, made the working directory.
  static void enter(const std::string& name) {
    fs::current_path(top_->path());
    fs::create_directories(name);
    fs::current_path(name);
    write_inputs();
  }
  static fs::path ref() { return top_->path() / "ref"; }

  static ScratchDir* top_;
  static double bins_time_;
  static std::vector<std::string> points_;
};
ScratchDir* Restart::top_ = nullptr;
double Restart::bins_time_ = 0;
std::vector<std::string> Restart::points_;

}  // namespace

TEST_F(Restart, StopAtEveryKindOfPointThenResumeGivesTheUninterruptedFiles) {
  struct Case {
    std::string point;
    int occurrence;  // of the point in the run, so 2 for bin 2 of a per-bin point
    bool bins_left;  // whether pqmc-resume finds bins to run
  };
  const std::vector<Case> cases = {
      {"initial journal.tmp written", 1, true},  // first journal of the run not yet in place
      {"den_tot", 1, true},                      // first file of the first bin
      {"AFMzz22deltaq", 3, true},                // half of the files of bin 3 appended
      {"afmpmreal", 2, true},                    // all files of bin 2, before its checkpoint
      {"confout.tmp written", 2, true},          // checkpoint written, no journal yet
      {"journal.tmp written", 3, true},          // journal written, nothing renamed
      {"confout renamed", 1, true},              // confout renamed, journal not yet
      {"journal renamed", 4, false},             // last bin complete, end of run not reached
      {"confout written", 1, false},             // final confout, journal not marked complete
      {"final journal.tmp written", 1, false},   // complete journal not yet renamed
  };
  int k = 0;
  for (const auto& c : cases) {
    const std::string what = c.point + " #" + std::to_string(c.occurrence);
    enter("case" + std::to_string(k++));
    EXPECT_NE(run_stop_at(point_number(points_, c.point, c.occurrence)), 0) << what;
    // The killed run leaves its lock file, but no lock: the next start takes it over.
    EXPECT_TRUE(fs::exists(lock_file)) << what;
    const int rc = resume_and_finish();
    EXPECT_EQ(rc, c.bins_left ? 0 : 1) << what << ": " << read_file("resume.txt");
    if (!c.bins_left) {
      EXPECT_TRUE(contains(read_file("resume.txt"), "nothing to resume")) << what;
    }
    // Either pqmc ended normally, or pqmc-resume completed the end of the run that had done
    // all its bins: the journal is the reference's as well.
    expect_same_as(ref(), true, what);
    EXPECT_FALSE(fs::exists(lock_file)) << what;
    if (!c.bins_left && c.point != "final journal.tmp written") {
      EXPECT_TRUE(contains(read_file("resume.txt"), "marked the run complete")) << what;
      EXPECT_TRUE(contains(read_file("info"), " Run completed by pqmc-resume")) << what;
      EXPECT_FALSE(contains(read_file("info"), "  Accep_J    :")) << what;  // no invented figures
    }
  }
}

// The journal counts the chain's sweeps and every rank's draws (those of the random start's
// fields included): each rank's seed in confout is its seed in seeds advanced by that many draws.
// A resumed run's journal is the uninterrupted one's (the tests above), so its count goes on.
TEST_F(Restart, JournalCountsTheDrawsOfTheChain) {
  long long sweeps = -1, draws = -1;
  for (const auto& l : read_lines(ref() / journal_file))
    if (l.rfind("draws ", 0) == 0) std::istringstream(l.substr(6)) >> sweeps >> draws;
  EXPECT_EQ(sweeps, 4 * 200);
  ASSERT_GT(draws, 0);
  const std::vector<std::string> conf = read_lines(ref() / "confout");
  const std::size_t block = 1 + 8 * (8 + 4 * 3);  // seed, then ltrot (ndim + lq nfam) fields
  ASSERT_EQ(conf.size(), 2 * block);
  for (const auto& [seed, line] : {std::pair{4711, std::size_t{0}}, {815, block}}) {
    int s = seed;
    for (long long n = 0; n < draws; ++n) ranf(s);
    EXPECT_EQ(std::to_string(s), conf[line]) << "the rank of seed " << seed;
  }
}

// With the long-period generator (rng = 1) the generator's state travels in confout: a run
// stopped inside a bin's output, between confout and its journal, or after its last bin, ends
// with the files of its uninterrupted run. A continuation whose paramC_sets has lost the option
// is refused before any bin, and goes on as if never stopped once the option is back.
TEST_F(Restart, LongPeriodGeneratorStopsAndResumesToTheUninterruptedFiles) {
  const std::string params = std::string(kParams) + "rng = 1\n";
  enter("long_ref");
  write_file("paramC_sets", params);
  ASSERT_EQ(run_pqmc(), 0) << read_file("stderr.txt");
  const fs::path long_ref = fs::current_path();
  EXPECT_EQ(read_lines("confout").at(0), "-2147483648");
  EXPECT_NE(read_file("den_tot"), read_file(ref() / "den_tot"));  // another chain

  struct Case {
    std::string point;
    int occurrence;
    bool bins_left;
  };
  const std::vector<Case> cases = {
      {"AFMzz22deltaq", 3, true}, {"confout renamed", 1, true}, {"journal renamed", 4, false}};
  int k = 0;
  for (const auto& c : cases) {
    const std::string what = "rng = 1, " + c.point + " #" + std::to_string(c.occurrence);
    enter("long" + std::to_string(k++));
    write_file("paramC_sets", params);
    EXPECT_NE(run_stop_at(point_number(points_, c.point, c.occurrence)), 0) << what;
    const int rc = run_resume();
    EXPECT_EQ(rc, c.bins_left ? 0 : 1) << what << ": " << read_file("resume.txt");
    if (rc == 0 && k == 1) {
      const std::string resumed = read_file("paramC_sets");
      std::string without = resumed;
      without.erase(without.find("rng = 1\n"));
      write_file("paramC_sets", without);
      EXPECT_NE(run_pqmc(), 0) << what;
      EXPECT_TRUE(contains(read_file("stderr.txt"),
                           "confin, line 1: the block of rank 0 holds "
                           "the state of the long-period generator"))
          << read_file("stderr.txt");
      EXPECT_TRUE(contains(read_file("stderr.txt"), "add the line 'rng = 1'"));
      write_file("paramC_sets", resumed);
    }
    if (rc == 0) {
      EXPECT_EQ(run_pqmc(), 0) << what << ": " << read_file("stderr.txt");
    }
    expect_same_as(long_ref, true, what);
  }
}

// The fused visiting order (order = 1): a run stopped inside a bin's output or between confout
// and its journal ends with the files of its uninterrupted run, and a continuation that has lost
// the option is refused by pqmc-resume and by pqmc, naming the change.
TEST_F(Restart, FusedOrderStopsAndResumesToTheUninterruptedFiles) {
  const std::string params = std::string(kParams) + "order = 1\n";
  enter("fused_ref");
  write_file("paramC_sets", params);
  ASSERT_EQ(run_pqmc(), 0) << read_file("stderr.txt");
  const fs::path fused_ref = fs::current_path();
  EXPECT_EQ(read_lines("confout").back(), "order 1");
  EXPECT_NE(read_file("den_tot"), read_file(ref() / "den_tot"));  // another chain

  int k = 0;
  for (const auto& [point, occurrence] : {std::pair{"AFMzz22deltaq", 3}, {"confout renamed", 1}}) {
    const std::string what = std::string("order = 1, ") + point + " #" + std::to_string(occurrence);
    enter("fused" + std::to_string(k++));
    write_file("paramC_sets", params);
    EXPECT_NE(run_stop_at(point_number(points_, point, occurrence)), 0) << what;
    if (k == 1) {
      write_file("paramC_sets", kParams);
      EXPECT_NE(run_resume(), 0) << what;
      EXPECT_TRUE(contains(read_file("resume.txt"), "(order 1 -> 0)")) << read_file("resume.txt");
      write_file("paramC_sets", params);
    }
    ASSERT_EQ(run_resume(), 0) << what << ": " << read_file("resume.txt");
    if (k == 1) {
      const std::string resumed = read_file("paramC_sets");
      std::string without = resumed;
      without.erase(without.find("order = 1\n"));
      write_file("paramC_sets", without);
      EXPECT_NE(run_pqmc(), 0) << what;
      EXPECT_TRUE(contains(read_file("stderr.txt"), "(order 1 -> 0)")) << read_file("stderr.txt");
      write_file("paramC_sets", resumed);
    }
    EXPECT_EQ(run_pqmc(), 0) << what << ": " << read_file("stderr.txt");
    expect_same_as(fused_ref, true, what);
  }
}

// A reweighted run (sign = 1, away from half filling, so that the factors are complex): stopped
// after the new file reweight, inside a bin before it, or between confout and its journal, it
// ends with the files of its uninterrupted run; the phase needs nothing in confout, since every
// bin starts from the fields alone.
TEST_F(Restart, ReweightedRunStopsAndResumesToTheUninterruptedFiles) {
  const std::string params = "1.0 8 2 4 1.0 2.0 4.0 0.5\n4 200 0 0\n2 2 1 0.01 2 3\nsign = 1\n";
  enter("sign_ref");
  write_file("paramC_sets", params);
  ASSERT_EQ(run_stop_at(0), 0) << read_file("stderr.txt");  // lists this run's stop points
  const std::vector<std::string> points = stop_points();
  const fs::path sign_ref = fs::current_path();
  ASSERT_EQ(read_lines("reweight").size(), 4u);
  EXPECT_NE(read_lines("reweight")[0].find(','), std::string::npos);  // "(re,im)"
  int k = 0;
  for (const auto& [point, occurrence] :
       {std::pair{"reweight", 2}, {"samples", 3}, {"confout renamed", 1}}) {
    const std::string what = std::string("sign = 1, ") + point + " #" + std::to_string(occurrence);
    enter("sign" + std::to_string(k++));
    write_file("paramC_sets", params);
    EXPECT_NE(run_stop_at(point_number(points, point, occurrence)), 0) << what;
    ASSERT_EQ(run_resume(), 0) << what << ": " << read_file("resume.txt");
    EXPECT_EQ(run_pqmc(), 0) << what << ": " << read_file("stderr.txt");
    expect_same_as(sign_ref, true, what, /*reweighted=*/true);
  }
}

TEST_F(Restart, StopInsideABinsOutputIsCutBackAndOnlyAResumedRunMayContinue) {
  enter("inside");
  // Stopped after 13 of the 28 files of bin 2.
  ASSERT_NE(run_stop_at(point_number(points_, "AFMzz21deltaq", 2)), 0);

  // A dry run says what it would do and changes nothing.
  const auto before = snapshot();
  EXPECT_EQ(run_resume("--dry-run ."), 0);
  const std::string plan = read_file("resume.txt");
  EXPECT_TRUE(contains(plan, "would cut 13 result files back")) << plan;
  EXPECT_TRUE(contains(plan, "would copy confout")) << plan;
  EXPECT_TRUE(contains(plan, "would set nbin in paramC_sets to 3")) << plan;
  auto after = snapshot();
  after.erase("resume.txt");
  auto expected = before;
  expected.erase("resume.txt");
  EXPECT_TRUE(after == expected);

  // Starting pqmc again unchanged would repeat the chain: refused, after the cut, with the way on.
  EXPECT_NE(run_pqmc(), 0);
  const std::string err = read_file("stderr.txt");
  EXPECT_TRUE(contains(err, "cut 13 result files back")) << err;
  EXPECT_TRUE(contains(err, "stopped after 1 of its 4 bins")) << err;
  EXPECT_TRUE(contains(err, "pqmc-resume")) << err;
  for (const auto& n : result_names()) {  // exactly bin 1 of the reference: a prefix of it
    const std::string now = read_file(n), full = read_file(ref() / n);
    EXPECT_TRUE(!now.empty() && now.size() < full.size() && full.compare(0, now.size(), now) == 0)
        << n;
  }

  // Resumed, stopped again inside the output of its second bin (bin 3), resumed again.
  ASSERT_EQ(run_resume(), 0) << read_file("resume.txt");
  EXPECT_TRUE(contains(read_file("paramC_sets"), "\n3 200 0 0\n"));
  EXPECT_NE(run_stop_at(point_number(points_, "spinpm_tot", 2)), 0);
  EXPECT_TRUE(
      contains(read_file("stderr.txt"), "continuing the run that stopped after 1 of its 4"));
  ASSERT_EQ(resume_and_finish(), 0) << read_file("resume.txt");
  EXPECT_TRUE(contains(read_file("paramC_sets"), "\n2 200 0 0\n"));
  EXPECT_TRUE(contains(read_file("stderr.txt"), "bin 2/2 done (4/4 in all)"));
  expect_same_as(ref(), true, "stopped twice");

  // Complete now: nothing to resume, and a continuation in the usual way appends after it.
  EXPECT_EQ(run_resume(), 1);
  EXPECT_TRUE(contains(read_file("resume.txt"), "nothing to resume"));
}

TEST_F(Restart, KilledAtRandomMomentsThenResumedGivesTheUninterruptedFiles) {
  std::mt19937 gen(20240611);
  // Delays up to 0.8 of the time from the first journal to the end: mostly inside the bins.
  std::uniform_real_distribution<double> when(0.0, 0.8 * bins_time_);
  for (int k = 0; k < 4; ++k) {
    enter("random" + std::to_string(k));
    const double delay = when(gen);
    const Timed t = run_killed(mpirun(PQMC_BIN) + " >stdout.txt 2>stderr.txt", journal_file, delay);
    const int rc = resume_and_finish();
    const std::string what = "killed " + std::to_string(delay) + " s into the bins" +
                             (t.killed ? "" : " (it ended before)");
    EXPECT_TRUE(rc == 0 || contains(read_file("resume.txt"), "nothing to resume")) << what;
    expect_same_as(ref(), rc == 0, what);
  }
}

TEST_F(Restart, SecondStartInTheDirectoryOfARunningOneIsRefused) {
  enter("concurrent");
  const std::string gate = (top_->path() / "gate").string();
  // The first run, held in the middle of bin 2's output until the gate opens.
  const std::string first = mpirun(std::string(PQMC_STOP_AT) + " " +
                                   std::to_string(point_number(points_, "AFMzz11", 2)) + " " +
                                   gate) +
                            " >../first.out 2>../first.err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", (clean_env() + first).c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 18000 && !fs::exists(gate + ".wait"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(gate + ".wait")) << read_file("../first.err");

  const auto held = snapshot();
  EXPECT_NE(run_pqmc(), 0);
  EXPECT_TRUE(contains(read_file("stderr.txt"), "pqmc.lock: another run is working in"))
      << read_file("stderr.txt");
  EXPECT_EQ(run_resume(), 2);
  EXPECT_TRUE(contains(read_file("resume.txt"), "pqmc.lock: another run is working in"));
  EXPECT_EQ(run_resume("--dry-run"), 2);
  auto after = snapshot(), expected = held;
  for (const char* out : {"stdout.txt", "stderr.txt", "resume.txt"}) {
    after.erase(out);
    expected.erase(out);
  }
  EXPECT_TRUE(after == expected) << "the refused starts changed the directory";

  write_file(gate + ".go", "");
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << read_file("../first.err");
  expect_same_as(ref(), true, "run met by a second start");
  EXPECT_FALSE(fs::exists(lock_file));
}

TEST_F(Restart, ResumeRefusesParametersThatChangeThePhysicsOfTheRun) {
  enter("physics");
  ASSERT_NE(run_stop_at(point_number(points_, "journal renamed", 2)), 0);
  const std::string params = read_file("paramC_sets");
  std::string changed = params;
  changed.replace(changed.find(" 0.5\n"), 5, " 0.75\n");  // rj
  write_file("paramC_sets", changed);
  const auto before = snapshot();
  EXPECT_EQ(run_resume(), 2);
  const std::string out = read_file("resume.txt");
  EXPECT_TRUE(contains(out, "paramC_sets changes the parameters of the run recorded in "
                            "pqmc.journal (rj 0.5 -> 0.75)"))
      << out;
  auto after = snapshot(), expected = before;
  for (const char* f : {"resume.txt", lock_file}) {  // the killed run's lock file may go
    after.erase(f);
    expected.erase(f);
  }
  EXPECT_TRUE(after == expected);

  write_file("paramC_sets", params);
  ASSERT_EQ(resume_and_finish(), 0) << read_file("resume.txt");
  expect_same_as(ref(), true, "resumed with the parameters restored");
}

// A finished run started again from the start of one of its chains would append copies of its
// bins (the analysis would count them as new): refused, like every start refused below, with
// every file as it was, info included. A new chain (seeds no chain used) is appended and says so.
TEST_F(Restart, StartsThatWouldRepeatOrMixTheBinsOfAFinishedRunAreRefusedAndChangeNothing) {
  enter("again");
  ASSERT_EQ(run_pqmc(), 0) << read_file("stderr.txt");
  const std::string conf = read_file("confout");
  struct Case {
    std::string what, paramc, confin, seeds, in_stderr;
  };
  const std::string kRng = std::string(kParams) + "rng = 1\n";
  const std::string kOtherJ = "1.0 8 2 4 1.0 2.0 4.0 0.75\n4 200 0 0\n2 2 1 0.01 2 4\n";
  const std::vector<Case> cases = {
      {"the same inputs again", kParams, "0\n", "4711\n815\n",
       "started from seeds with the seed 4711, and this random start gives it to rank 0 again"},
      {"one seed of the chain on another rank", kParams, "0\n", "99\n4711\n",
       "with the seed 4711, and this random start gives it to rank 1 again"},
      {"the same seed modulo 2^31", kParams, "0\n", "99\n" + std::to_string(815 - 2147483648LL) + "\n",
       "with the seed 815, and this random start gives it to rank 1 again"},
      {"new seeds and other physics", kOtherJ, "0\n", "99\n101\n",
       "hold the bins of a run with other parameters than paramC_sets (rj 0.5 -> 0.75)"},
      {"a continuation that changes the generator", kRng, conf, "4711\n815\n",
       "of the default generator (written by a run without rng = 1)"},
      {"a continuation from a cut confin", kParams, conf.substr(0, conf.size() / 2), "4711\n815\n",
       "end of file after line"},
      {"a continuation on more ranks", kParams, conf, "4711\n815\n", "which ran on 2 ranks"},
      {"a continuation with another window of samples", std::string(kParams) + "nwin = 1\n", conf,
       "4711\n815\n", "(nwin 0 -> 1)"},
  };
  for (const auto& c : cases) {
    write_file("paramC_sets", c.paramc);
    write_file("confin", c.confin);
    write_file("seeds", c.seeds);
    const auto before = snapshot();
    const int rc = c.what == "a continuation on more ranks"
                       ? sh("timeout 60 " + std::string(PQMC_MPIRUN) + " --oversubscribe -np 3 " +
                            PQMC_BIN + " --allow-rank-change >stdout.txt 2>stderr.txt")
                       : run_pqmc();
    EXPECT_NE(rc, 0) << c.what;
    const std::string err = read_file("stderr.txt");
    EXPECT_TRUE(contains(err, c.in_stderr)) << c.what << ": " << err;
    if (contains(c.in_stderr, "again")) {
      EXPECT_TRUE(contains(err, "cp confout confin")) << err;
    }
    auto after = snapshot(), expected = before;
    for (const char* f : {"stdout.txt", "stderr.txt", lock_file}) {
      after.erase(f);
      expected.erase(f);
    }
    EXPECT_TRUE(after == expected) << c.what << ": the directory changed";
  }

  // A new chain is appended after the bins of the first, and both are recorded.
  write_file("paramC_sets", kParams);
  write_file("confin", "0\n");
  write_file("seeds", "99\n101\n");
  ASSERT_EQ(run_pqmc(), 0) << read_file("stderr.txt");
  const std::string note = "Note: this run starts a new chain; its bins are appended to the result "
                           "files after those they hold";
  EXPECT_TRUE(contains(read_file("stderr.txt"), note));
  EXPECT_TRUE(contains(read_file("info"), note));
  for (const auto& n : result_names()) {  // the reference's bins, then those of the new chain
    const std::string now = read_file(n), first = read_file(ref() / n);
    EXPECT_TRUE(now.size() > first.size() && now.compare(0, first.size(), first) == 0) << n;
  }
  EXPECT_TRUE(contains(read_file(journal_file), "\nstart seeds 0 4711 815\nstart seeds 0 99 101\n"));
  // Either chain started again is refused.
  for (const std::string seeds : {"4711\n815\n", "99\n101\n"}) {
    write_file("seeds", seeds);
    EXPECT_NE(run_pqmc(), 0) << seeds;
    EXPECT_TRUE(contains(read_file("stderr.txt"), "would repeat that chain")) << seeds;
  }
}

// The stabilisation interval may change in a continuation, the way the stop of a run that lost
// its accuracy advises: a run stopped after bin 2 is resumed with a smaller nwrap, and a complete
// one continued by hand with another; each says so in info, and the journal records the value.
TEST_F(Restart, AContinuationMayLowerNwrapAndSaysSo) {
  enter("nwrap");
  ASSERT_NE(run_stop_at(point_number(points_, "journal renamed", 2)), 0);
  std::string params = read_file("paramC_sets");
  params.replace(0, 11, "1.0 8 2 2 1");  // nwrap 4 -> 2
  write_file("paramC_sets", params);
  ASSERT_EQ(run_resume(), 0) << read_file("resume.txt");
  ASSERT_EQ(run_pqmc(), 0) << read_file("stderr.txt");
  const std::string note = "Note: nwrap 4 -> 2 against the bins before (pqmc.journal)";
  EXPECT_TRUE(contains(read_file("stderr.txt"), note)) << read_file("stderr.txt");
  EXPECT_TRUE(contains(read_file("info"), note)) << read_file("info");
  EXPECT_TRUE(contains(read_file(journal_file), "\nparam nwrap 2\n"));
  EXPECT_TRUE(contains(read_file(journal_file), "\ncompleted_total 4\n"));
  for (const auto& n : result_names())  // bins 1 and 2 as in the reference, then two more
    EXPECT_EQ(read_lines(n).size(), read_lines(ref() / n).size()) << n;

  write_file("confin", read_file("confout"));
  params = read_file("paramC_sets");  // nbin 2, as pqmc-resume set it
  params.replace(0, 11, "1.0 8 2 8 1");  // nwrap 2 -> 8
  write_file("paramC_sets", params);
  ASSERT_EQ(run_pqmc(), 0) << read_file("stderr.txt");
  EXPECT_TRUE(contains(read_file("info"), "Note: nwrap 2 -> 8 against the bins before"));
  EXPECT_TRUE(contains(read_file(journal_file), "\ncompleted_total 6\n"));
}

// So may the form of the hopping products: a complete run continued with the series, which the
// journal records and info names.
TEST_F(Restart, AContinuationMaySwitchToTheHoppingSeriesAndSaysSo) {
  enter("hop");
  ASSERT_EQ(run_pqmc(), 0) << read_file("stderr.txt");
  write_file("confin", read_file("confout"));
  write_file("paramC_sets", std::string(kParams) + "hop = 1\n");
  ASSERT_EQ(run_pqmc(), 0) << read_file("stderr.txt");
  const std::string note =
      "Note: hop 0 -> 1 against the bins before (pqmc.journal): the form of the hopping products "
      "changes the rounding of the propagation";
  EXPECT_TRUE(contains(read_file("info"), note)) << read_file("info");
  EXPECT_TRUE(contains(read_file(journal_file), "\nparam hop 1\n"));
  EXPECT_TRUE(contains(read_file("info"), "Option hop = 1"));
}

// pqmc-resume prepares no continuation that pqmc would then refuse: a paramC_sets that breaks a
// rule or chooses the other generator than the configuration's is refused (status 2) with the
// directory as it was; once it is put back, the run resumes to the uninterrupted files.
TEST_F(Restart, ResumeRefusesWhatPqmcWouldRefuseAboutTheConfiguration) {
  const std::string rng = std::string(kParams) + "rng = 1\n";
  struct Case {
    std::string what, paramc, changed, message;
  };
  const std::vector<Case> cases = {
      {"the option rng lost", rng, kParams,
       "confout, line 1: the block of rank 0 holds the state of the long-period generator"},
      {"the option rng added", kParams, rng,
       "of the default generator (written by a run without rng = 1), but paramC_sets sets rng = 1"},
      {"a broken rule", kParams, "1.0 8 2 4 1.0 2.0 4.0 0.5\n4 0 0 0\n2 2 1 0.01 2 4\n",
       "paramC_sets: nsweep = 0: must be at least 1; pqmc would refuse it"},
  };
  int k = 0;
  for (const auto& c : cases) {
    enter("resume_checks" + std::to_string(k++));
    write_file("paramC_sets", c.paramc);
    ASSERT_NE(run_stop_at(point_number(points_, "confout renamed", 2)), 0) << c.what;
    write_file("paramC_sets", c.changed);
    const auto before = snapshot();
    EXPECT_EQ(run_resume(), 2) << c.what << ": " << read_file("resume.txt");
    EXPECT_TRUE(contains(read_file("resume.txt"), c.message)) << c.what << ": "
                                                               << read_file("resume.txt");
    auto after = snapshot(), expected = before;
    for (const char* f : {"resume.txt", lock_file}) {
      after.erase(f);
      expected.erase(f);
    }
    EXPECT_TRUE(after == expected) << c.what << ": the directory changed";
    write_file("paramC_sets", c.paramc);
    EXPECT_EQ(resume_and_finish(), 0) << c.what << ": " << read_file("resume.txt");
    if (c.paramc == kParams) expect_same_as(ref(), true, c.what);
  }
}

TEST(Journal, ParamRecordsRoundTripAndChangesAreNamedWithBothValues) {
  Journal j;
  j.ranks = 2;
  j.planned_total = 3;
  j.physics = {{"beta", "1.0"}, {"ltau", "0"}, {"ntdm", "0"}};
  const std::string text = format_journal(j);
  EXPECT_TRUE(contains(text, "\nranks 2\nparam beta 1.0\nparam ltau 0\nparam ntdm 0\n")) << text;
  EXPECT_TRUE(parse_journal(text, "J") == j);

  struct Case {
    std::vector<ParamValue> now;
    std::string changes;
  };
  const std::vector<Case> cases = {
      {{{"beta", "1.0"}, {"ltau", "0"}, {"ntdm", "0"}}, ""},
      {{{"beta", "2.0"}, {"ltau", "1"}, {"ntdm", "0"}}, "beta 1.0 -> 2.0, ltau 0 -> 1"},
      {{{"beta", "1.0"}, {"ltau", "0"}, {"ntdm", "0"}, {"nsun", "3"}}, "nsun none -> 3"},
      {{{"beta", "1.0"}, {"ntdm", "0"}}, "ltau 0 -> none"},
  };
  for (const auto& c : cases) EXPECT_EQ(physics_changes(j.physics, c.now), c.changes);
}

// nwrap may change within a chain (a note names it) unless it moves the time-displaced window;
// the option nwin may not (bins with another window hold another number of samples).
TEST(Journal, NwrapMayChangeInAChainAndNwinMayNot) {
  auto chain = [](const std::string& text) {
    Blockc b;
    int ntdm = 0;
    std::istringstream in(text);
    read_params_into(in, "paramC_sets", b, ntdm);
    return physics_params(b, ntdm);
  };
  struct Case {
    std::string old, now, physics, setting;
  };
  const std::vector<Case> cases = {
      {kParams, kParams, "", ""},
      {kParams, "1.0 8 2 2 1.0 2.0 4.0 0.5\n4 200 0 0\n2 2 1 0.01 2 4\n", "", "nwrap 4 -> 2"},
      {"1.0 20 2 4 1.0 2.0 4.0 0.5\n4 200 1 4\n2 2 1 0.01 2 4\n",
       "1.0 20 2 2 1.0 2.0 4.0 0.5\n4 200 1 4\n2 2 1 0.01 2 4\n", "", "nwrap 4 -> 2"},
      {"1.0 8 2 4 1.0 2.0 4.0 0.5\n4 200 1 2\n2 2 1 0.01 2 4\n",
       "1.0 8 2 2 1.0 2.0 4.0 0.5\n4 200 1 2\n2 2 1 0.01 2 4\n",
       "nwrap 4 -> 2 (it moves the window of the time-displaced samples from slice 0 to slice 2)",
       ""},
      {kParams, std::string(kParams) + "nwin = 3\n", "nwin 0 -> 3", ""},
      {std::string(kParams) + "nwin = 3\n", std::string(kParams) + "nwin = 2\n", "nwin 3 -> 2",
       ""},
      {std::string(kParams) + "nwin = 0\n", kParams, "", ""},
      // the form of the hopping products, free both ways (a journal without it had hop 0)
      {kParams, std::string(kParams) + "hop = 1\n", "", "hop 0 -> 1"},
      {std::string(kParams) + "hop = 1\n", kParams, "", "hop 1 -> 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(physics_changes(chain(c.old), chain(c.now)), c.physics) << c.now;
    EXPECT_EQ(chain_setting_changes(chain(c.old), chain(c.now)), c.setting) << c.now;
  }
  // The default window leaves the journal as it was: no record of nwin.
  for (const auto& p : chain(kParams)) EXPECT_NE(p.name, "nwin");
}

TEST(Resume, OutputWithoutAJournalIsNotResumedAndNotAppendedTo) {
  struct Case {
    std::string what;
    std::map<std::string, std::string> files;
    int resume_rc;
  };
  const std::vector<Case> cases = {
      {"inputs only", {}, 1},
      {"empty result files", {{"density", ""}, {"gtau_all", ""}}, 1},
      {"a result file with bins", {{"gtau_all", "0 0\n"}}, 2},
      {"confout alone", {{"confout", "7\n"}}, 2},
  };
  for (const auto& c : cases) {
    ScratchDir dir("unjournaled");
    write_inputs();
    for (const auto& [name, text] : c.files) write_file(name, text);
    const auto before = snapshot();
    EXPECT_EQ(run_resume(), c.resume_rc) << c.what << ": " << read_file("resume.txt");
    const std::string out = read_file("resume.txt");
    auto after = snapshot();
    after.erase("resume.txt");
    EXPECT_TRUE(after == before) << c.what;
    if (c.resume_rc == 2) {
      EXPECT_TRUE(contains(out, "pqmc.journal is missing")) << out;
      EXPECT_TRUE(contains(out, "fresh directory")) << out;
    } else {
      EXPECT_TRUE(contains(out, "nothing to resume")) << out;
    }
  }
}

TEST(Journal, TextRoundTripAndTornJournals) {
  Journal j;
  j.ranks = 3;
  j.planned_total = 10;
  j.completed_total = 4;
  j.confout = FileDigest::empty();
  j.confout.add("12\n-1\n", 6);
  j.files = {{"den_tot", 1234}, {"gtau_tot", -1}};
  const std::string text = format_journal(j);
  EXPECT_TRUE(parse_journal(text, "J") == j);
  EXPECT_TRUE(contains(text, "\nfile gtau_tot absent\n"));
  j.complete = true;
  j.confout = FileDigest{};
  EXPECT_TRUE(parse_journal(format_journal(j), "J") == j);
  // the accuracy record reads back to the last bit, so a resumed chain sums on exactly
  j.has_accuracy = true;
  j.acc_count = 123456789012LL;
  j.acc_sum = 0.1;
  j.acc_max = 4.6650180546870172e-11;
  EXPECT_TRUE(parse_journal(format_journal(j), "J") == j);
  EXPECT_TRUE(contains(format_journal(j), "\naccuracy 123456789012 0.10000000000000001 "));

  struct Bad {
    std::string text, message;
  };
  std::string flipped = text;
  flipped[flipped.find("1234")] = '2';
  const std::vector<Bad> bad = {
      {text.substr(0, text.find("end ")), "J: no end line"},
      {flipped, "J, line 9: the end line's hash does not match"},
      {"pqmc-journal 2\n", "J, line 1: not a pqmc journal of format 1"},
      {"pqmc-journal 1\nranks -3\n", "J, line 2: field 'ranks'"},
      {"pqmc-journal 1\naccuracy 3 x 1\n", "J, line 2: field 'accuracy'"},
      {text + "more\n", "J, line 10: text after the end line"},
  };
  for (const auto& b : bad) {
    try {
      parse_journal(b.text, "J");
      ADD_FAILURE() << "accepted: " << b.message;
    } catch (const Error& e) {
      EXPECT_TRUE(contains(e.what(), b.message)) << e.what();
    }
  }
}

TEST(Journal, RecoveryCutsBackRollsForwardAndRefusesWhatItCannotExplain) {
  auto journal = [](bool complete, int done, const std::string& conf, long long density) {
    Journal j;
    j.complete = complete;
    j.ranks = 1;
    j.planned_total = 5;
    j.completed_total = done;
    j.confout = FileDigest::empty();
    j.confout.add(conf.data(), conf.size());
    j.files = {{"density", density}, {"double", -1}};
    return format_journal(j);
  };
  const std::string bin1 = "0.5\n", bin2 = "0.25\n", partial = "0.1";
  struct Case {
    std::string what;
    std::function<void()> setup;
    bool dry_run;
    std::string error;                         // empty: recovery succeeds
    std::map<std::string, std::string> after;  // file -> content; "" means absent
    std::string action;
  };
  const std::vector<Case> cases = {
      {"partial block cut off",
       [&] {
         write_file(journal_file, journal(false, 1, "c1", 4));
         write_file("density", bin1 + partial);
         write_file("double", "x");
       },
       false,
       "",
       {{"density", bin1}, {"double", ""}},
       "cut 2 result files back"},
      {"dry run changes nothing",
       [&] {
         write_file(journal_file, journal(false, 1, "c1", 4));
         write_file("density", bin1 + partial);
       },
       true,
       "",
       {{"density", bin1 + partial}},
       "would cut 1 result file back"},
      {"journal written, nothing renamed: both roll forward",
       [&] {
         write_file(journal_file, journal(false, 1, "c1", 4));
         write_file("confout", "c1");
         write_file(journal_tmp_file, journal(false, 2, "c2", 9));
         write_file("confout.tmp", "c2");
         write_file("density", bin1 + bin2);
       },
       false,
       "",
       {{"confout", "c2"},
        {"confout.tmp", ""},
        {journal_file, journal(false, 2, "c2", 9)},
        {journal_tmp_file, ""},
        {"density", bin1 + bin2}},
       "completed the checkpoint of bin 2"},
      {"confout renamed, journal not: the journal rolls forward",
       [&] {
         write_file(journal_file, journal(false, 1, "c1", 4));
         write_file("confout", "c2");
         write_file(journal_tmp_file, journal(false, 2, "c2", 9));
         write_file("density", bin1 + bin2);
       },
       false,
       "",
       {{"confout", "c2"}, {journal_file, journal(false, 2, "c2", 9)}},
       "renaming pqmc.journal.tmp to pqmc.journal"},
      {"torn journal: the checkpoint is discarded and the bin cut off",
       [&] {
         write_file(journal_file, journal(false, 1, "c1", 4));
         write_file("confout", "c1");
         write_file(journal_tmp_file, journal(false, 2, "c2", 9).substr(0, 40));
         write_file("confout.tmp", "c2");
         write_file("density", bin1 + bin2);
       },
       false,
       "",
       {{"confout", "c1"}, {"confout.tmp", ""}, {journal_tmp_file, ""}, {"density", bin1}},
       "discarded the unfinished checkpoint"},
      {"file shorter than recorded",
       [&] {
         write_file(journal_file, journal(false, 1, "c1", 4));
         write_file("density", "0.");
       },
       false,
       "result file density holds 2 bytes, but the journal records 4 bytes after bin 1",
       {{"density", "0."}},
       ""},
      {"file missing",
       [&] { write_file(journal_file, journal(false, 1, "c1", 4)); },
       false,
       "result file density is missing",
       {},
       ""},
      {"grown after a run that ended normally",
       [&] {
         write_file(journal_file, journal(true, 1, "c1", 4));
         write_file("density", bin1 + bin2);
       },
       false,
       "result file density has grown to 9 bytes",
       {{"density", bin1 + bin2}},
       ""},
      {"unreadable journal",
       [&] { write_file(journal_file, "pqmc-journal 1\nstate paused\n"); },
       false,
       "pqmc.journal, line 2: unexpected record 'state paused'",
       {},
       ""},
  };
  for (const auto& c : cases) {
    ScratchDir dir("recover");
    c.setup();
    try {
      const Recovery r = recover_run_directory(c.dry_run);
      EXPECT_TRUE(c.error.empty()) << c.what << ": no error";
      std::string actions;
      for (const auto& a : r.actions) actions += a + "\n";
      EXPECT_TRUE(contains(actions, c.action)) << c.what << ": " << actions;
    } catch (const Error& e) {
      EXPECT_TRUE(!c.error.empty() && contains(e.what(), c.error)) << c.what << ": " << e.what();
    }
    for (const auto& [file, content] : c.after) {
      if (content.empty()) {
        EXPECT_FALSE(fs::exists(file)) << c.what << ": " << file;
      } else {
        EXPECT_EQ(read_file(file), content) << c.what << ": " << file;
      }
    }
  }
}

TEST(Resume, NbinIsTheOnlyFieldRewritten) {
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      {"8.0 80 0 10 1.0 4.0 4.0 0.5     beta ltrot\n10 40 0 0      nbin nsweep\n4 4 1 0.01 2 16\n",
       "8.0 80 0 10 1.0 4.0 4.0 0.5     beta ltrot\n7 40 0 0      nbin nsweep\n4 4 1 0.01 2 16\n"},
      // record 1 over three lines, commas, CRLF, words after its last field
      {"1.0,8,0,4\r\n 1.0 4.0\r\n4.0 0.5 1 2 3\r\n  1000, 40, 0, 0\r\n2 2 1 0.01 2 4\r\n",
       "1.0,8,0,4\r\n 1.0 4.0\r\n4.0 0.5 1 2 3\r\n  7, 40, 0, 0\r\n2 2 1 0.01 2 4\r\n"},
      // blank line before record 2, tab before nbin, no final newline
      {"1 8 0 4 1 4 4 0.5\n\n\t3 40 0 0\n2 2 1 0.01 2 4",
       "1 8 0 4 1 4 4 0.5\n\n\t7 40 0 0\n2 2 1 0.01 2 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(set_nbin(c.text, 7, "paramC_sets"), c.expected);

  const std::vector<Case> bad = {
      {"1 8 0 4 1 4 4 0.5\nten 40 0 0\n",
       "paramC_sets: record 2, line 2: field nbin: 'ten' is not"},
      {"1 8 0 4 1 4 4\n0.5 10 40 0 0\n", "paramC_sets: record 2: field nbin missing"},
  };
  for (const auto& c : bad) {
    try {
      set_nbin(c.text, 7, "paramC_sets");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const Error& e) {
      EXPECT_TRUE(contains(e.what(), c.expected)) << e.what();
    }
  }
}
