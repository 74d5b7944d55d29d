// Many runs in one table: the parameters each run was started with and chosen estimates.
#pragma once

#include <filesystem>
#include <map>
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

// A quantity of one run for resampling across runs: its value (f of the means of every bin, the
// plain estimator the table shows, not the bias-corrected one) and the jackknife replicates over
// blocks of the largest bin size that leaves min_rebinned_bins blocks (one bin below
// 2 min_rebinned_bins bins), the leading remainder dropped from them as in the rebinning.
struct Resampled {
  bool present = false;
  double value = 0;
  std::vector<double> replicates;
  double error() const;
  // Every replicate's distance from the replicates' mean times `factor` (the error grows by it).
  void widen(double factor);  // sqrt((n - 1)/n sum (r_i - mean r)^2)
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
// Every run analysed (no pictures); names relative to `root` when one is given. The warm-up
// bins left out: skip_per_l of the run's L = nlx where it has an entry, else `skip` (a note
// names the sizes without an entry when skip_per_l is given).
MultiRun load_runs(const std::vector<std::filesystem::path>& dirs, std::size_t skip,
                   const std::optional<std::filesystem::path>& root,
                   const std::map<long, int>& skip_per_l = {});

// A scalar file (mean and rebinned error) or a derived quantity (jackknife value and rebinned
// jackknife error) of a run; in a reweighted run both are ratios sum(f O)/sum(f), the ratio
// inside every replicate. "sign" is the mean of Re f of a reweighted run (file reweight).
Estimate estimate_of(const Report& r, std::string_view name);
Resampled resampled_of(const Report& r, std::string_view name);
// Value of a parameter of a run (a name of the parameter table, or dtau = beta / ltrot).
std::optional<double> run_parameter(const RunEntry& e, std::string_view name);

// The health of a quantity's error bar in one run, from the run's per-sample trace and its bins.
struct TailHealth {
  enum class Verdict { none, ok, constant, heavy };
  Verdict verdict = Verdict::none;  // none: no traced column stands for the quantity
  std::string column;               // the traced column the verdict comes from
  bool interval = false;            // a trusted 68 % interval of the quantity itself (heavy only)
  double lo = 0, hi = 0;
  double widening = 1;              // interval half-width / naive error of the traced column
  std::string reason;               // heavy and no trustworthy interval: why
  // A ratio R = 1 - S(dq)/S(peak) whose peak S is heavy-tailed in this run carries its tail.
  std::string heavy_input;
  std::vector<std::size_t> outlier_bins;  // bins of the file (1 = first) beyond 10 MAD of the run's
  std::vector<double> outlier_mads;       // their distance from the median in MADs
  bool flagged() const {
    return verdict == Verdict::heavy || !heavy_input.empty() || !outlier_bins.empty();
  }
};
TailHealth tail_health(const Report& r, std::string_view name);
// "ok", "HEAVY [lo, hi]", "HEAVY no interval", "const", "-", with the heavy input and the bins
// out of line.
std::string tail_health_text(const TailHealth& h);
std::string_view to_string(TailHealth::Verdict v);
// The peak S of a correlation ratio ("R_AFM_zz" -> "S_AFM_zz(0)", "R_VBS" -> "S_VBS(K)"), empty
// for another name.
std::string ratio_peak(std::string_view ratio);

inline const std::vector<std::string> default_columns = {
    "etot", "ekin", "double", "S_AFM_zz(0)", "R_AFM_zz", "R_AFM_SUN", "R_VBS"};

// Parameters that differ between the runs, in table order (dtau added when beta or ltrot do).
std::vector<std::string> varying_parameters(const MultiRun& m);
// One row per run: the varying parameters (all of them for one run), then mean(error) of each
// column ("-" where a run lacks it) with its tail health beside it; notes name the runs with a
// bin out of line and the heavy quantities without an interval.
std::string multirun_text(const MultiRun& m, const std::vector<std::string>& columns);
// Every parameter and dtau, then value and error of each column; full precision; then per column
// its tail verdict, the interval (lo, hi) and the bins out of line.
std::string multirun_csv(const MultiRun& m, const std::vector<std::string>& columns);
Json multirun_json(const MultiRun& m, const std::vector<std::string>& columns);

}  // namespace pqmc::analysis
