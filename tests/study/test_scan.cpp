// pqmc-scan on a small grid: directories, derived values read back by the program's reader,
// seeds, the job list run by a shell, and that nothing existing is overwritten.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "checkpoint/journal.hpp"
#include "core/durable.hpp"
#include "core/files.hpp"
#include "core/params.hpp"
#include "montecarlo/random.hpp"
#include "study/scan.hpp"

namespace pqmc::study {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Scratch {
  fs::path dir;
  explicit Scratch(const std::string& tag) {
    dir = fs::temp_directory_path() / ("pqmc-scan-" + tag + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Scratch() { fs::remove_all(dir); }
};

int scan(const std::vector<std::string>& args, std::string* out = nullptr,
         std::string* err = nullptr) {
  std::ostringstream o, e;
  const int rc = scan_main(args, o, e);
  if (out) *out = o.str();
  if (err) *err = e.str();
  return rc;
}

const char* tmpl =
    "8.0 80 0 10 1.0 4.0 4.0 0.5     beta ltrot ltrot_quench nwrap rt1 rhub1 rhub2 rj\n"
    "10 40 1 20\n"
    "4 4 1 0.01 2 16\n"
    "nwin = 1\n";

TEST(Scan, GridOfRunDirectoriesWithDerivedValues) {
  // A root with a blank and a quote, so that the job list's quoting is exercised by sh.
  Scratch t("grid");
  std::ofstream(t.dir / "paramC_sets") << tmpl;
  const fs::path root = t.dir / "my scan's root";
  std::string out, err;
  ASSERT_EQ(scan({"--template",   (t.dir / "paramC_sets").string(),
                  "--root",       root.string(),
                  "--grid",       "L=3,6",
                  "--grid",       "rhub1,rhub2=3:4:0.5",
                  "--beta-per-L", "2",
                  "--dtau",       "0.07",
                  "--tau-max",    "1",
                  "--set",        "rj=0.30000000000000004",
                  "--ranks",      "3",
                  "--mpirun",     "sh -c 'pwd > ran' x"},
                 &out, &err),
            0)
      << err;
  std::set<int> seeds;
  int runs = 0;
  for (int L : {3, 6})
    for (const char* u : {"3", "3.5", "4"}) {
      const fs::path d = root / ("L-" + std::to_string(L) + "_rhub1-" + u);
      ASSERT_TRUE(fs::is_directory(d)) << d;
      ++runs;
      const ParamValues v = read_template(d / "paramC_sets");
      EXPECT_EQ(v["nlx"], L);
      EXPECT_EQ(v["nly"], L);
      EXPECT_EQ(v["ne"], L * L);  // half filling
      EXPECT_EQ(v["rhub1"], std::stod(u));
      EXPECT_EQ(v["rhub2"], std::stod(u));
      EXPECT_EQ(v["rj"], 0.1 + 0.2);  // the 17th digit survives the round trip
      EXPECT_EQ(v["beta"], 2.0 * L);
      // beta / 0.07 = 85.7 (L = 3) and 171.4 (L = 6) slices, to the nearest multiple of nwrap.
      EXPECT_EQ(v["ltrot"], L == 3 ? 90 : 170);
      // tau_max = 1 at dtau = 6/90 or 12/170: 15 or 14.2 slices, to the nearest multiple of 10.
      EXPECT_EQ(v["ntdm"], L == 3 ? 20 : 10);
      EXPECT_EQ(v.opt[0], 1);  // the template's option line is kept
      EXPECT_EQ(v["nbin"], 10);
      EXPECT_EQ(slurp(d / "confin"), "0\n");
      std::istringstream s(slurp(d / "seeds"));
      int n = 0;
      for (int k; s >> k; ++n) {
        EXPECT_GT(k, 0);
        EXPECT_EQ(k % 2, 1);
        seeds.insert(k);
      }
      EXPECT_EQ(n, 3);
    }
  EXPECT_EQ(seeds.size(), 18u);  // distinct over every rank of every run
  EXPECT_NE(out.find("0.0666667"), std::string::npos) << out;  // the resulting dtau is shown

  // The job list: one line per run, run as it is by xargs; every line enters its directory.
  const fs::path jobs = root / "jobs.txt";
  std::istringstream lines(slurp(jobs));
  int count = 0;
  for (std::string l; std::getline(lines, l); ++count) EXPECT_EQ(l.rfind("cd '", 0), 0u) << l;
  EXPECT_EQ(count, runs);
  // The list's own path holds a quote: hand it to the shell through a copy without one.
  fs::copy_file(jobs, t.dir / "jobs");
  const std::string cmd = "xargs -d '\\n' -n 1 -P 2 sh -c < " + (t.dir / "jobs").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  for (const auto& e : fs::directory_iterator(root))
    if (e.is_directory()) {
      EXPECT_EQ(slurp(e.path() / "ran"), fs::canonical(e.path()).string() + "\n");
    }
}

TEST(Scan, NeverOverwritesAnExistingScan) {
  Scratch t("again");
  std::ofstream(t.dir / "paramC_sets") << tmpl;
  const std::string root = (t.dir / "s").string();
  const std::vector<std::string> base{
      "--template", (t.dir / "paramC_sets").string(), "--root", root, "--ranks", "2"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  ASSERT_EQ(scan(with({"--grid", "rhub1=3,4"})), 0);
  const fs::path kept = fs::path(root) / "rhub1-3" / "paramC_sets";
  std::ofstream(kept, std::ios::app) << "edited by hand\n";
  const std::string before = slurp(kept);
  std::string err;
  EXPECT_EQ(scan(with({"--grid", "rhub1=3,4,5"}), nullptr, &err), 1);
  EXPECT_NE(err.find("never overwritten"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(fs::path(root) / "rhub1-5"));
  // --add creates only the missing directory, with seeds none of the others use, and a new list.
  std::string out;
  ASSERT_EQ(scan(with({"--grid", "rhub1=3,4,5", "--add"}), &out, &err), 0) << err;
  EXPECT_EQ(slurp(kept), before);
  EXPECT_TRUE(fs::exists(fs::path(root) / "rhub1-5" / "seeds"));
  const std::string jobs2 = slurp(fs::path(root) / "jobs-2.txt");
  EXPECT_NE(jobs2.find("/rhub1-5 && mpirun -np 2 pqmc\n"), std::string::npos) << jobs2;
  EXPECT_EQ(jobs2.find("rhub1-4"), std::string::npos);
  EXPECT_NE(out.find("exists, kept as it is"), std::string::npos);
  // A new seed that an existing run uses is refused (8 seeds spaced by 2^26 meet the first
  // scan's 4 spaced by 2^27).
  EXPECT_EQ(scan(with({"--grid", "rhub1=3,4,5,6", "--add"}), nullptr, &err), 1);
  EXPECT_NE(err.find("is used by"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(fs::path(root) / "rhub1-6"));
  // Values the program would reject are refused before anything is written, naming the run.
  EXPECT_EQ(scan({"--template", (t.dir / "paramC_sets").string(), "--root",
                  (t.dir / "bad").string(), "--grid", "rj=-1,1"},
                 nullptr, &err),
            1);
  EXPECT_NE(err.find("run rj--1: paramC_sets: rj = -1.0: must not be negative"), std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(t.dir / "bad"));
  EXPECT_EQ(scan(with({"--grid", "frobs=1"}), nullptr, &err), 1);
  EXPECT_NE(err.find("unknown parameter frobs"), std::string::npos);
  EXPECT_EQ(scan(with({"--grid", "nlx=2.5"}), nullptr, &err), 1);
  EXPECT_EQ(scan(with({"--bogus"})), 2);
}

TEST(Scan, RefusesARootInsideTheSourceTreesFolders) {
  Scratch t("src");
  const fs::path top = t.dir / "clone";
  for (const char* d : {"core", "driver", "study", "docs", "run", "build"})
    fs::create_directories(top / d);
  std::ofstream(top / "CMakeLists.txt") << "project(pqmc)\n";
  std::ofstream(top / "driver" / "main.cpp") << "int main() {}\n";
  std::ofstream(t.dir / "paramC_sets") << tmpl;
  struct Case {
    fs::path root;
    bool refused;
  };
  const std::vector<Case> cases = {
      {top / "study", true},             // beside the sources of pqmc-scan
      {top / "study" / "u4", true},      // below a code folder
      {top / "docs" / ".." / "core" / "x", true},
      {top, true},                       // the top itself
      {top / "run" / "study", false},    // the place for output
      {top / "build" / "scan", false},
      {top / "mystudy", false},          // a new folder of its own
      {t.dir / "elsewhere", false},      // outside the tree
  };
  for (const Case& c : cases) {
    std::string out, err;
    const int rc = scan({"--template", (t.dir / "paramC_sets").string(), "--root", c.root.string(),
                         "--grid", "rhub1=3,4"},
                        &out, &err);
    if (c.refused) {
      EXPECT_EQ(rc, 1) << c.root;
      EXPECT_NE(err.find("is inside the source tree"), std::string::npos) << err;
      EXPECT_NE(err.find("--root run/"), std::string::npos) << err;
      EXPECT_FALSE(fs::exists(c.root / "jobs.txt")) << c.root;
    } else {
      EXPECT_EQ(rc, 0) << c.root << ": " << err;
      EXPECT_TRUE(fs::exists(c.root / "jobs.txt")) << c.root;
    }
  }
}

TEST(Scan, SeedsAreOddDistinctAndEquallySpacedOnTheGeneratorsCycle) {
  std::size_t spacing = 0;
  const std::vector<int> s = spaced_seeds(7, 12345, &spacing);
  EXPECT_EQ(spacing, (1u << 29) / 7);
  std::set<int> distinct(s.begin(), s.end());
  EXPECT_EQ(distinct.size(), s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ(s[i] % 2, 1);
    if (i + 1 < s.size()) {
      EXPECT_EQ(static_cast<int>(advance_seed(static_cast<std::uint32_t>(s[i]), spacing)),
                s[i + 1]);
    }
  }
  // advance_seed is ranf's step, and an odd seed returns after 2^29 draws (not before 2^28).
  int r = s[0];
  for (int k = 0; k < 5; ++k) ranf(r);
  EXPECT_EQ(static_cast<int>(advance_seed(static_cast<std::uint32_t>(s[0]), 5)), r);
  EXPECT_EQ(advance_seed(static_cast<std::uint32_t>(s[0]), 1u << 29),
            static_cast<std::uint32_t>(s[0]));
  EXPECT_NE(advance_seed(static_cast<std::uint32_t>(s[0]), 1u << 28),
            static_cast<std::uint32_t>(s[0]));
}

// An even --seed starts the sequence at the next odd number: every seed of every run is odd.
TEST(Scan, AnEvenSeedGivesOddSeeds) {
  for (std::uint32_t start : {1000u, 2u, 1u << 30}) {
    for (int k : spaced_seeds(6, start, nullptr)) EXPECT_EQ(k % 2, 1) << start << ": " << k;
  }
  Scratch t("even");
  std::ofstream(t.dir / "paramC_sets") << tmpl;
  std::string err;
  ASSERT_EQ(scan({"--template", (t.dir / "paramC_sets").string(), "--root",
                  (t.dir / "scan").string(), "--grid", "rhub1=3,4", "--ranks", "3", "--seed",
                  "1000"},
                 nullptr, &err),
            0)
      << err;
  int n = 0;
  for (const auto& e : fs::directory_iterator(t.dir / "scan")) {
    if (!e.is_directory()) continue;
    std::istringstream s(slurp(e.path() / "seeds"));
    for (int k; s >> k; ++n) EXPECT_EQ(k % 2, 1) << e.path() << ": " << k;
  }
  EXPECT_EQ(n, 6);
}

// One chain's planned draws against the seed spacing. The template plans 10 x 40 sweeps of
// 2 passes x 80 slices x (2 x 32 site + 2 x 48 bond draws) = 1.024e7 draws: 2 runs of 3 ranks are
// spaced by 2^29 / 6 and keep the congruential generator; 20 runs of 3 ranks (2^29 / 60 =
// 8.9e6) take rng = 1, with a note, and the seed line speaks of the generator in use.
TEST(Scan, SeedSpacingAgainstEachChainsPlannedDraws) {
  ParamValues v;
  Scratch t("draws");
  std::ofstream(t.dir / "paramC_sets") << tmpl;
  v = read_template(t.dir / "paramC_sets");
  EXPECT_EQ(planned_draws(v), 1.024e7);
  const std::size_t rng = [] {
    std::size_t k = 0;
    while (std::string(option_table[k].name) != "rng") ++k;
    return k;
  }();
  std::string out, err;
  ASSERT_EQ(scan({"--template", (t.dir / "paramC_sets").string(), "--root",
                  (t.dir / "few").string(), "--grid", "rhub1=3,4", "--ranks", "3"},
                 &out, &err),
            0)
      << err;
  EXPECT_NE(out.find("congruential generator"), std::string::npos) << out;
  EXPECT_NE(out.find("plans 1.02e+07"), std::string::npos) << out;
  EXPECT_EQ(read_template(t.dir / "few" / "rhub1-3" / "paramC_sets").opt[rng], 0);
  ASSERT_EQ(scan({"--template", (t.dir / "paramC_sets").string(), "--root",
                  (t.dir / "many").string(), "--grid", "rhub1=3:4.9:0.1", "--ranks", "3"},
                 &out, &err),
            0)
      << err;
  EXPECT_NE(out.find("more than the seed spacing"), std::string::npos) << out;
  EXPECT_NE(out.find("long-period generator (period 2^19937 - 1)"), std::string::npos) << out;
  EXPECT_EQ(out.find("spaced by"), std::string::npos) << out;
  EXPECT_EQ(read_template(t.dir / "many" / "rhub1-3" / "paramC_sets").opt[rng], 1);
}

std::size_t option_at(const char* name) {
  std::size_t k = 0;
  while (std::string(option_table[k].name) != name) ++k;
  return k;
}

// The window: round(0.5 / dtau) slice boundaries either side, at most ltrot/2 - 1.
TEST(Scan, DefaultWindowIsHalfAnInverseHoppingEachSide) {
  struct Case {
    double dtau;
    int ltrot, nwin;
  } cases[] = {{0.1, 90, 5}, {0.05, 200, 10}, {0.07, 90, 7}, {0.3, 20, 2}, {0.1, 10, 4},
               {0.1, 2, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(default_nwin(c.dtau, c.ltrot), c.nwin) << c.dtau << " " << c.ltrot;
}

// Statistics per L: sweeps and bins per size, the window where the template sets none, the
// warm-up recommendation per L as the --skip-per-L of the analysis; a size without an entry and
// nsweep given twice are refused.
TEST(Scan, StatisticsPerLatticeSize) {
  Scratch t("perl");
  const std::string no_window = std::string(tmpl).substr(0, std::string(tmpl).find("nwin"));
  std::ofstream(t.dir / "paramC_sets") << no_window;
  const std::vector<std::string> base = {"--template", (t.dir / "paramC_sets").string(),
                                         "--grid",     "L=3,6",
                                         "--grid",     "rhub1=3,4",
                                         "--dtau",     "0.1",
                                         "--beta-per-L", "1"};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), base.begin(), base.end());
    return more;
  };
  std::string out, err;
  const fs::path root = t.dir / "scan";
  ASSERT_EQ(scan(with({"--root", root.string(), "--sweeps-per-L", "3:30,6:5", "--bins-per-L",
                       "3:10,6:20", "--warmup-per-L", "6:16"}),
                 &out, &err),
            0)
      << err;
  for (const char* u : {"3", "4"}) {
    const ParamValues v3 = read_template(root / (std::string("L-3_rhub1-") + u) / "paramC_sets");
    const ParamValues v6 = read_template(root / (std::string("L-6_rhub1-") + u) / "paramC_sets");
    EXPECT_EQ(v3["nsweep"], 30);
    EXPECT_EQ(v3["nbin"], 10);
    EXPECT_EQ(v6["nsweep"], 5);
    EXPECT_EQ(v6["nbin"], 20);
    EXPECT_EQ(v3.opt[option_at("nwin")], 5);  // dtau = 0.1
    EXPECT_EQ(v6.opt[option_at("nwin")], 5);
  }
  // L = 3: 2 L = 6 sweeps in bins of 30, one bin; L = 6: 16 sweeps in bins of 5, four.
  EXPECT_NE(out.find("--skip-per-L 3:1,6:4 "), std::string::npos) << out;
  EXPECT_NE(out.find("Window: nwin = round(0.5/dtau)"), std::string::npos) << out;
  // The template's own window and an explicit one are kept.
  ASSERT_EQ(scan(with({"--root", (t.dir / "w").string(), "--set", "nwin=0", "--dry-run"}), &out,
                 &err),
            0)
      << err;
  EXPECT_EQ(out.find("Window:"), std::string::npos) << out;
  struct Refusal {
    std::vector<std::string> args;
    const char* message;
  } refusals[] = {
      {{"--sweeps-per-L", "3:30"}, "--sweeps-per-L has no entry for L = 6"},
      {{"--sweeps-per-L", "3:30,6:5", "--set", "nsweep=4"}, "either --sweeps-per-L or nsweep"},
      {{"--bins-per-L", "3:0,6:5"}, "is not L:N"},
      {{"--bins-per-L", "3:2,3:5"}, "L = 3 is given twice"},
  };
  for (const Refusal& r : refusals) {
    auto args = with(r.args);
    args.insert(args.end(), {"--root", (t.dir / "refused").string()});
    EXPECT_NE(scan(args, &out, &err), 0) << r.message;
    EXPECT_NE(err.find(r.message), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(t.dir / "refused"));
  }
}

// --continue on finished runs: confout to confin, nbin set, info kept in info.history, the
// scan's own job line in a new job list; a second call changes no more than nbin. A run that
// stopped before its end, or whose confout is not the journal's, is refused and nothing of any
// run changes.
TEST(Scan, ContinuesFinishedRuns) {
  Scratch t("continue");
  std::ofstream(t.dir / "paramC_sets") << tmpl;
  const fs::path root = t.dir / "scan";
  ASSERT_EQ(scan({"--template", (t.dir / "paramC_sets").string(), "--root", root.string(),
                  "--grid", "L=3,6", "--ranks", "2", "--pqmc", "/opt/pqmc"}),
            0);
  auto finish = [&](const fs::path& d, bool complete, int bins) {
    std::ofstream(d / "confout") << "fields of " << d.filename().string() << "\n";
    std::ofstream(d / "info") << "log of " << d.filename().string() << "\n";
    Journal j;
    j.complete = complete;
    j.ranks = 2;
    j.planned_total = 10;
    j.completed_total = bins;
    j.confout = digest_of_file((d / "confout").string());
    std::ofstream(d / journal_file) << format_journal(j);
  };
  finish(root / "L-3", true, 10);
  finish(root / "L-6", true, 10);
  const std::string jobs = slurp(root / "jobs.txt");
  std::string out, err;
  ASSERT_EQ(scan({"--continue", root.string(), "--bins-per-L", "3:5,6:7"}, &out, &err), 0) << err;
  for (const auto& [name, nbin] : {std::pair{"L-3", 5}, std::pair{"L-6", 7}}) {
    const fs::path d = root / name;
    EXPECT_EQ(slurp(d / "confin"), slurp(d / "confout")) << name;
    EXPECT_EQ(read_template(d / "paramC_sets")["nbin"], nbin);
    EXPECT_EQ(read_template(d / "paramC_sets")["nsweep"], 40);  // the rest as it was
    EXPECT_EQ(slurp(d / "info.history"), "log of " + std::string(name) + "\n");
  }
  EXPECT_EQ(slurp(root / "jobs-2.txt"), jobs);  // the scan's lines, with its launcher and program
  ASSERT_EQ(scan({"--continue", (root / "L-3").string(), "--nbin", "9"}, &out, &err), 0) << err;
  EXPECT_EQ(slurp(root / "L-3" / "info.history"), "log of L-3\n");
  EXPECT_EQ(read_template(root / "L-3" / "paramC_sets")["nbin"], 9);

  finish(root / "L-6", false, 4);
  std::ofstream(root / "L-3" / "confin") << "0\n";
  EXPECT_EQ(scan({"--continue", root.string(), "--nbin", "3"}, &out, &err), 1);
  EXPECT_NE(err.find("stopped after 4 of 10 bins"), std::string::npos) << err;
  EXPECT_EQ(slurp(root / "L-3" / "confin"), "0\n");  // the finished run is not touched either
  EXPECT_EQ(read_template(root / "L-3" / "paramC_sets")["nbin"], 9);
  finish(root / "L-6", true, 10);
  std::ofstream(root / "L-6" / "confout") << "changed\n";
  EXPECT_EQ(scan({"--continue", (root / "L-6").string(), "--nbin", "3"}, &out, &err), 1);
  EXPECT_NE(err.find("is not the configuration"), std::string::npos) << err;
  EXPECT_EQ(scan({"--continue", (root / "L-6").string()}, &out, &err), 2);  // how many bins?
}

TEST(Scan, ShellQuoting) {
  EXPECT_EQ(shell_quote("/a/b-c_d.e"), "/a/b-c_d.e");
  EXPECT_EQ(shell_quote("a b"), "'a b'");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote("$(x)"), "'$(x)'");
}

}  // namespace
}  // namespace pqmc::study
