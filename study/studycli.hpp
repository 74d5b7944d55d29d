// pqmc-analyze over many runs and on the time-displaced windows: the table over runs,
// crossings, systematic errors and gaps, beside the analysis of one run.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/report.hpp"

namespace pqmc::analysis {

struct StudyOptions {
  std::vector<std::filesystem::path> dirs;  // as given on the command line
  std::string format = "text";              // of the table over runs: text, csv, json
  std::vector<std::string> columns;         // empty: default_columns
  std::optional<std::string> crossing;      // a ratio such as R_AFM_zz
  std::optional<std::string> vs;            // its parameter (default: the one scanned)
  bool beta_table = false, dtau_extrapolation = false;
  bool gaps = false;
  std::optional<std::pair<double, double>> window;  // fit window of the gaps, in tau
  std::map<long, int> skip_per_l;  // warm-up bins per L = nlx (--skip for the other sizes)
};

// Whether the command line asks for more than the analysis of one run directory: several
// directories, a scan's root (a directory without result files above run directories), or one
// of the study options.
bool wants_study(const Options& o, const StudyOptions& s);
// Exit status as analyze(): 0, 1 a file could not be read or written, 2 usage.
int analyze_study(const Options& o, const StudyOptions& s, std::ostream& out, std::ostream& err);
// 0 for an option of the analysis of one run (or none), 1 for a study flag, 2 for a study
// option with a value.
int study_option(const std::string& name);
// Sets it; false (with the message on `err`) for a value it cannot take.
bool set_study_option(const std::string& name, const std::string& value, StudyOptions& s,
                      std::ostream& err);
// Parses "T1:T2" (tau units).
bool parse_window(const std::string& text, std::pair<double, double>& w);
std::string study_usage();

// The whole command line of pqmc-analyze: that of the analysis of one run (analysis/cli.hpp)
// with the options above. Exit status as analyze_study().
int analyze_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace pqmc::analysis
