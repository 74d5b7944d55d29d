// The analysis of a run directory: reading every result file, the estimates and the outputs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "analysis/json.hpp"
#include "analysis/resultfiles.hpp"
#include "analysis/stats.hpp"
#include "analysis/svg.hpp"

namespace pqmc::analysis {

struct Options {
  std::filesystem::path rundir = ".";
  std::size_t skip = 0;                       // warm-up bins dropped from every file
  std::optional<std::filesystem::path> json;  // default: <out>/analysis.json
  std::optional<std::filesystem::path> out;   // pictures (and JSON); default: rundir
  bool brief = false;                         // standard output: scalar tables only
  bool pictures = true;
};

struct ScalarResult {
  std::string name;
  std::size_t bins_in_file = 0;
  std::vector<double> bins;  // the common bins, warm-up included
  SeriesSummary summary;     // over the bins after the warm-up
};

// A function of the means of several scalar files, with jackknife errors.
struct DerivedResult {
  std::string name;
  std::string formula;
  JackknifeResult jackknife;  // blocks of one bin
  RebinAnalysis rebin;        // jackknife errors over blocks of 1, 2, 4, ... bins
};

struct LabelledResult {
  std::string name;
  FileKind kind = FileKind::grid;
  std::size_t bins_in_file = 0;
  std::size_t lq = 0;
  int ncomp = 1;
  std::vector<Vec2> labels;       // momenta, or displacement cell coordinates
  std::vector<SeriesSummary> re;  // [point * ncomp + pair]
  std::vector<SeriesSummary> im;
};

struct Report {
  Options options;
  std::optional<RunParameters> params;
  std::size_t lq = 0;
  std::optional<GridShape> shape;
  std::string lattice_source;                                // where lq, nlx, nly come from
  std::size_t bins_equal_time = 0, bins_time_displaced = 0;  // common complete bins
  std::size_t used_equal_time = 0, used_time_displaced = 0;  // after the warm-up
  std::vector<ScalarResult> scalars;
  std::vector<DerivedResult> derived;
  std::vector<LabelledResult> labelled;
  std::vector<std::string> found, missing;  // result files present / absent
  std::vector<std::string> notes, warnings, errors;
  std::vector<std::string> pictures;  // written
};

// Reads the run directory and computes every estimate; problems go to the message lists.
Report build_report(const Options& o);
std::string text_report(const Report& r);
Json json_report(const Report& r);
MomentumMap spin_map(const Report& r);  // Re S(k) of "spin_tot" (needs that file and the shape)
std::vector<Trace> traces(const Report& r);

// Writes to a temporary file in the same directory and renames it over `p`; throws
// std::runtime_error naming the file on failure (the old file, if any, is then left as it was).
void write_atomically(const std::filesystem::path& p, const std::string& content);

// The whole tool: analysis, table on `out`, JSON and pictures. Exit status: 0 success, 1 when a
// file could not be read or written (what could be read is still analysed), 2 usage errors.
int analyze(const Options& o, std::ostream& out, std::ostream& err);
int cli_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
std::string usage();

}  // namespace pqmc::analysis
