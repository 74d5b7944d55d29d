// Many runs in one table: the parameters each run was started with and chosen estimates.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/json.hpp"
#include "analysis/report.hpp"

namespace pqmc::analysis {

// An estimate with its error (the rebinned one); absent when the run lacks its files.
struct Estimate {
  bool present = false;
  double value = 0, error = 0;
};

// A quantity of one run for resampling across runs: its value and the jackknife replicates
// over blocks of the largest bin size that leaves min_rebinned_bins blocks (one bin below
// 2 min_rebinned_bins bins), the leading remainder dropped as in the rebinning.
struct Resampled {
  bool present = false;
  double value = 0;
  std::vector<double> replicates;
  double error() const;  // sqrt((n - 1)/n sum (r_i - mean r)^2)
};
// Jackknife replicates of f of the means of equal-length series, over blocks of `block` bins.
Resampled resample_series(const std::vector<std::vector<double>>& series, const MeansFunction& f,
                          std::size_t block);

struct RunEntry {
  std::filesystem::path dir;
  std::string name;  // as shown: relative to the scan root, or as given
  Report report;
  double dtau() const;  // beta / ltrot from paramC_sets, NaN without
};

struct MultiRun {
  std::vector<RunEntry> runs;  // sorted by nlx, nly, then the parameters in table order
  std::vector<std::string> errors, notes;
};

// A directory that holds at least one result file of the table.
bool holds_results(const std::filesystem::path& dir);
// The run directories below a scan's root (those with paramC_sets or a result file; the
// search does not descend into a run), sorted by path.
std::vector<std::filesystem::path> find_run_directories(const std::filesystem::path& root);
// Every run analysed (no pictures); names relative to `root` when one is given.
MultiRun load_runs(const std::vector<std::filesystem::path>& dirs, std::size_t skip,
                   const std::optional<std::filesystem::path>& root);

// A scalar file (mean and rebinned error) or a derived quantity (jackknife value and rebinned
// jackknife error) of a run; in a reweighted run both are ratios sum(f O)/sum(f), the ratio
// inside every replicate. "sign" is the mean of Re f of a reweighted run (file reweight).
Estimate estimate_of(const Report& r, std::string_view name);
Resampled resampled_of(const Report& r, std::string_view name);
// Value of a parameter of a run (a name of the parameter table, or dtau = beta / ltrot).
std::optional<double> run_parameter(const RunEntry& e, std::string_view name);

inline const std::vector<std::string> default_columns = {
    "etot", "ekin", "double", "S_AFM_zz(0)", "R_AFM_zz", "R_AFM_SUN", "R_VBS"};

// Parameters that differ between the runs, in table order (dtau added when beta or ltrot do).
std::vector<std::string> varying_parameters(const MultiRun& m);
// One row per run: the varying parameters (all of them for one run), then mean(error) of each
// column ("-" where a run lacks it).
std::string multirun_text(const MultiRun& m, const std::vector<std::string>& columns);
// Every parameter and dtau, then value and error of each column; full precision.
std::string multirun_csv(const MultiRun& m, const std::vector<std::string>& columns);
Json multirun_json(const MultiRun& m, const std::vector<std::string>& columns);

}  // namespace pqmc::analysis
