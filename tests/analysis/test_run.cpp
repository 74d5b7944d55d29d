// The whole tool on a run directory: exit status, table, JSON, pictures, and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "analysis/analyze.hpp"
#include "fake_run.hpp"

namespace pqmc::analysis {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Runs the analyser end to end through invoke, which gives back the exit status and the two output
// streams, and checks these together with the files left on disk. The tool tests that need data
// first build a run directory with write_fake_run and may then damage or replace single files in
// it before the tool reads them. Exit status 0 stands for a full analysis, 1 for a run with bad
// data or an output that failed, 2 for a command line or directory that cannot be used. The helper
// below looks for names holding ".tmp." directly in one directory, not in its subdirectories, so a
// test can tell that no half-written output stayed behind.
bool leftovers(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp.") != std::string::npos) return true;
  return false;
}

TEST(Tool, AnalysesARunAndWritesTableJsonAndPictures) {
  TempDir dir("tool");
  // The sizes fix the numbers expected below: 40 bins less 8 skipped leave 32, and a 3 x 2 grid
  // has 6 momenta, hence 6 cells in the map. The time-displaced files are needed for gtau_tot to
  // appear in the table.
  write_fake_run(dir.path(), {.nlx = 3, .nly = 2, .bins = 40, .tau = true});
  Outcome r = invoke({"--skip", "8", dir.path().string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* s : {"Scalar observables", "double", "AFMpm22deltaq", "Rebinning", "R_AFM_zz",
                        "spin_tot: 32 bins, 6 momenta", "afmzzreal", "gtau_tot", "8 warm-up bins"})
    EXPECT_NE(r.out.find(s), std::string::npos) << s;

  const std::string json = slurp(dir.path() / "analysis.json");
  EXPECT_EQ(json_problem(json), "");
  for (const char* s :
       {"\"file\": \"double\"", "\"tau_int\"", "\"rebinning\"", "\"grids\"", "\"realspace\"",
        "\"time_displaced\"", "\"orbitals\": [2, 1]", "\"skip\": 8"})
    EXPECT_NE(json.find(s), std::string::npos) << s;

  const std::string map = slurp(dir.path() / "spin_tot.svg");
  EXPECT_EQ(xml_problem(map), "");
  EXPECT_EQ(count(map, "<polygon class=\"cell\""), 6u);
  const std::string trace = slurp(dir.path() / "trace.svg");
  EXPECT_EQ(xml_problem(trace), "");
  // The panel count follows scalar_names, so a scalar added to that list needs no change here.
  EXPECT_EQ(count(trace, "<g class=\"panel\">"), scalar_names.size());
  EXPECT_FALSE(leftovers(dir.path()));
}

// A plain run (no time-displaced files, ltau = 0, no reweighting) draws no note about files it
// was never meant to have; --brief shows a flagged tail in one line and leaves the tables to
// --tails.
TEST(Tool, BriefReportAndNoNotesOnFilesARunNeverHas) {
  TempDir dir("brief");
  write_fake_run(dir.path(), {.bins = 10});
  // A trace whose double occupancy has a Pareto tail of exponent 1.2: infinite variance.
  std::string trace;
  // A fixed seed and unsigned arithmetic, which wraps modulo 2^64, give the same samples in every
  // run.
  unsigned long long x = 12345;
  for (int bin = 0; bin < 10; ++bin) {
    trace += "200\n";
    for (int k = 0; k < 200; ++k) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      // The top 53 bits of x scaled to the unit interval; the added half keeps u above zero, where
      // the negative power below would diverge.
      const double u = ((x >> 11) + 0.5) / 9007199254740992.0;
      // The tail points down from 0.19: u = 0.001 gives 1000^(1/1.2) = 316, so d is about -2.96.
      // An exponent between 1 and 2 leaves the mean finite.
      const double d = 0.2 - 0.01 * std::pow(u, -1.0 / 1.2);
      trace += "0 20 " + real17(d) + " -1.0 0.5 0.0 -3.0\n";
    }
  }
  // Replaces the trace of the fixture. The temporary stream closes at the end of this statement,
  // so the text is on disk before the tool reads it.
  std::ofstream(dir.path() / "samples") << trace;
  const Outcome full = invoke({"--no-svg", dir.path().string()});
  EXPECT_EQ(full.out.find("time-displaced files present"), std::string::npos) << full.out;
  EXPECT_EQ(full.out.find("not found, skipped"), std::string::npos) << full.out;
  EXPECT_NE(full.out.find("Per-sample tails"), std::string::npos);

  const Outcome brief = invoke({"--brief", "--no-svg", dir.path().string()});
  EXPECT_EQ(brief.status, 0) << brief.err;
  // The search is case-sensitive and includes the bracket, so the one-line "Flagged per-sample
  // tails" does not match this table heading.
  EXPECT_EQ(brief.out.find("Per-sample tails (file samples"), std::string::npos) << brief.out;
  EXPECT_NE(brief.out.find("Flagged per-sample tails"), std::string::npos) << brief.out;
  EXPECT_NE(brief.out.find("  double     INFINITE VARIANCE, alpha lower"), std::string::npos)
      << brief.out;
  EXPECT_NE(brief.out.find("Derived"), std::string::npos);
  EXPECT_EQ(brief.out.find("spin_tot: "), std::string::npos);  // no per-point tables
  const Outcome tails = invoke({"--brief", "--tails", "--no-svg", dir.path().string()});
  EXPECT_NE(tails.out.find("Per-sample tails (file samples"), std::string::npos) << tails.out;
  EXPECT_LT(brief.out.size(), tails.out.size());
}

TEST(Tool, OutputDirectoryAndJsonPath) {
  TempDir dir("outdir"), out("outdir-out");
  write_fake_run(dir.path(), {.bins = 10});
  // The directory does not exist yet; the tool has to create it.
  const fs::path pics = out.path() / "pictures";
  // Covers both ways to pass a value, joined by "=" and as the next argument.
  Outcome r = invoke({"--out=" + pics.string(), "--json", (out.path() / "a.json").string(),
                      "--brief", dir.path().string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(pics / "spin_tot.svg"));
  EXPECT_TRUE(fs::exists(pics / "trace.svg"));
  EXPECT_TRUE(fs::exists(out.path() / "a.json"));
  // Must be checked before the second call, which writes its JSON to this default place.
  EXPECT_FALSE(fs::exists(dir.path() / "analysis.json"));
  EXPECT_EQ(r.out.find("afmzzreal:"), std::string::npos);  // --brief: no per-point tables
  // --no-svg draws nothing.
  Outcome q = invoke({"--no-svg", dir.path().string()});
  EXPECT_EQ(q.status, 0);
  // The first call sent its pictures elsewhere, so a trace.svg here could only come from the
  // second one.
  EXPECT_FALSE(fs::exists(dir.path() / "trace.svg"));
  EXPECT_TRUE(fs::exists(dir.path() / "analysis.json"));
}

TEST(Tool, MalformedFileIsReportedAndTheRestAnalysed) {
  TempDir dir("tool-bad");
  write_fake_run(dir.path(), {.bins = 12});
  // The text starts with a valid number, so a reader that stops after 0.5 without checking the
  // rest of the line would accept it.
  replace_line(dir.path() / "cdw2", 7, "0.5.5");
  fs::remove(dir.path() / "afmpmreal");
  Outcome r = invoke({dir.path().string()});
  EXPECT_EQ(r.status, 1);
  const std::string where = (dir.path() / "cdw2").string() + ", line 7";
  EXPECT_NE(r.err.find(where), std::string::npos) << r.err;
  EXPECT_NE(r.out.find(where), std::string::npos);
  // An absent file is only noted as skipped, while the malformed one is named with its line in the
  // error stream, the report and the JSON.
  EXPECT_NE(r.out.find("not found, skipped: afmpmreal"), std::string::npos);
  EXPECT_NE(r.out.find("AFMzz11"), std::string::npos);
  const std::string json = slurp(dir.path() / "analysis.json");
  EXPECT_EQ(json_problem(json), "");
  EXPECT_NE(json.find(where), std::string::npos);
  // R_cdw_11 needs cdw2, so it is left out; R_pair_11 is there.
  EXPECT_EQ(json.find("\"R_cdw_11\""), std::string::npos);
  EXPECT_NE(json.find("\"R_pair_11\""), std::string::npos);
}

TEST(Tool, CommandLineAndDirectoryProblems) {
  Outcome h = invoke({"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("usage: pqmc-analyze [options] [RUNDIR]"), std::string::npos);
  EXPECT_NE(h.out.find("--skip K"), std::string::npos);
  EXPECT_EQ(invoke({"--frobnicate"}).status, 2);
  EXPECT_EQ(invoke({"--skip", "-1"}).status, 2);
  EXPECT_EQ(invoke({"--skip"}).status, 2);
  EXPECT_EQ(invoke({"a", "b"}).status, 2);
  EXPECT_EQ(invoke({"/nonexistent/run/dir"}).status, 2);
  // A directory without result files: nothing is written into it.
  TempDir empty("empty");
  Outcome e = invoke({empty.path().string()});
  EXPECT_EQ(e.status, 1);
  EXPECT_NE(e.err.find("no result file"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(empty.path()));
  // An output that cannot be written is an error, and no partial file is left.
  TempDir dir("unwritable");
  // The run itself is valid, so the status 1 below comes from the output path alone, whose parent
  // directories do not exist.
  write_fake_run(dir.path(), {.bins = 4});
  Outcome w =
      invoke({"--json", (dir.path() / "no" / "such" / "dir.json").string(), dir.path().string()});
  EXPECT_EQ(w.status, 1);
  EXPECT_NE(w.err.find("cannot write"), std::string::npos);
  EXPECT_FALSE(leftovers(dir.path()));
}

TEST(Tool, AtomicWriteReplacesWholeFiles) {
  TempDir dir("atomic");
  const fs::path p = dir.path() / "x.json";
  write_atomically(p, "old\n");
  // The second text is longer than the first and must stand alone, neither appended nor mixed with
  // the old one.
  write_atomically(p, "new content\n");
  EXPECT_EQ(slurp(p), "new content\n");
  EXPECT_FALSE(leftovers(dir.path()));
  // A missing parent directory is not created but reported by an exception.
  EXPECT_THROW(write_atomically(dir.path() / "missing" / "x", "y"), std::runtime_error);
}

}  // namespace
}  // namespace pqmc::analysis
