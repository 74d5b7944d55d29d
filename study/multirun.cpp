// Many runs in one table: the parameters each run was started with and chosen estimates.
#include "study/multirun.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <system_error>

#include "analysis/format.hpp"
#include "analysis/stats.hpp"
#include "analysis/tails.hpp"

namespace pqmc::analysis {

namespace fs = std::filesystem;
using detail::pad;

// The jackknife error, taken about the mean of the replicates and not about value. Replicates 1,
// 2, 3 give m = 2, s = 2 and sqrt(2/3 * 2) = 1.155. The factor (n - 1)/n replaces the usual 1/(n -
// 1) because replicates share most of their data and scatter little. A NaN replicate makes the
// error NaN.
double Resampled::error() const {
  const std::size_t n = replicates.size();
  if (n < 2) return std::numeric_limits<double>::quiet_NaN();
  double m = 0;
  for (double r : replicates) m += r;
  m /= static_cast<double>(n);
  double s = 0;
  for (double r : replicates) s += (r - m) * (r - m);
  return std::sqrt(static_cast<double>(n - 1) / static_cast<double>(n) * s);
}

// Stretches the replicates about their own mean, which multiplies error() by the factor (for
// factor >= 0) and leaves value alone. Factor 2 turns 1, 2, 3 into 0, 2, 4. A NaN factor makes the
// replicates, and so the error, NaN.
void Resampled::widen(double factor) {
  if (replicates.empty()) return;
  double m = 0;
  for (double r : replicates) m += r;
  m /= static_cast<double>(replicates.size());
  for (double& r : replicates) r = m + factor * (r - m);
}

// Delete-one-block jackknife of a function of several means. The same block is left out of all
// series at once, so correlations between them carry into the error. The series must be equally
// long, as the length is taken from the first.
Resampled resample_series(const std::vector<std::vector<double>>& series, const MeansFunction& f,
                          std::size_t block) {
  Resampled out;
  if (series.empty() || series[0].empty() || block == 0) return out;
  // Bins that do not fill a block are taken off the front. With n = 10 and block = 3 there are nb
  // = 3 blocks and first = 1: bin 0 enters the value but no replicate.
  const std::size_t n = series[0].size(), nb = n / block, first = n - nb * block;
  if (nb == 0) return out;
  const std::size_t m = series.size();
  std::vector<double> total(m, 0.0), means(m);
  std::vector<std::vector<double>> blocks(m, std::vector<double>(nb, 0.0));
  for (std::size_t s = 0; s < m; ++s)
    for (std::size_t i = first; i < n; ++i) {
      blocks[s][(i - first) / block] += series[s][i];
      total[s] += series[s][i];
    }
  const double kept = static_cast<double>(nb * block);
  // The value over every bin (that of the table); the replicates over the whole blocks.
  for (std::size_t s = 0; s < m; ++s) {
    double all = total[s];
    for (std::size_t i = 0; i < first; ++i) all += series[s][i];
    means[s] = all / static_cast<double>(n);
  }
  out.present = true;
  out.value = f(means);
  // One block is enough for a value but not for an error: the result is present, has no
  // replicates, and error() returns NaN.
  if (nb < 2) return out;
  // Subtracting a block from the total avoids summing the rest again. In the example above each
  // replicate mean is a sum over 9 - 3 = 6 bins divided by 6.
  for (std::size_t j = 0; j < nb; ++j) {
    for (std::size_t s = 0; s < m; ++s)
      means[s] = (total[s] - blocks[s][j]) / (kept - static_cast<double>(block));
    out.replicates.push_back(f(means));
  }
  return out;
}

// NaN without parameters or with ltrot <= 0, so callers test it with isfinite instead of meeting a
// division by zero.
double RunEntry::dtau() const {
  const auto& p = report.params;
  return p && p->ltrot > 0 ? p->beta / static_cast<double>(p->ltrot)
                           : std::numeric_limits<double>::quiet_NaN();
}

bool holds_results(const fs::path& dir) {
  std::error_code ec;
  return std::any_of(result_file_table.begin(), result_file_table.end(),
                     [&](const ResultFile& f) { return fs::is_regular_file(dir / f.name, ec); });
}

// Walks the tree with an explicit stack. The root itself is not tested, and a directory recognised
// as a run is not searched further, so runs nested inside runs are not listed.
std::vector<fs::path> find_run_directories(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  std::vector<fs::path> todo{root};
  while (!todo.empty()) {
    const fs::path d = todo.back();
    todo.pop_back();
    for (const auto& e : fs::directory_iterator(d, ec)) {
      if (!e.is_directory(ec)) continue;
      if (fs::is_regular_file(e.path() / paramc_file, ec) || holds_results(e.path()))
        out.push_back(e.path());
      else
        todo.push_back(e.path());
    }
  }
  // Directory iteration has no defined order; sorting makes the list repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<double> run_parameter(const RunEntry& e, std::string_view name) {
  if (!e.report.params) return std::nullopt;
  // dtau and L are derived names and have to be answered before param_index is asked whether the
  // name is a parameter.
  if (name == "dtau") return e.dtau();
  if (name == "L") return static_cast<double>(e.report.params->nlx);
  // nbin of paramC_sets counts the bins of the last start only (a continuation rewrites it):
  // the table shows the bins the files hold.
  if (name == "nbin" && e.report.bins_equal_time > 0)
    return static_cast<double>(e.report.bins_equal_time);
  if (param_index(name) < 0) return std::nullopt;
  return parameter_value(*e.report.params, name);
}

// Each directory yields an entry even when its files are unreadable or absent; what went wrong
// goes into errors and notes, so the tables can show the run with gaps.
MultiRun load_runs(const std::vector<fs::path>& dirs, std::size_t skip,
                   const std::optional<fs::path>& root, const std::map<long, int>& skip_per_l) {
  MultiRun m;
  std::set<long> without;
  for (const auto& d : dirs) {
    RunEntry e;
    e.dir = d;
    e.name = root ? fs::relative(d, *root).string() : d.string();
    Options o;
    o.rundir = d;
    o.skip = skip;
    // The parameters are read here ahead of build_report because the warm-up for this lattice size
    // has to be in the options before the report is built. A size without an entry keeps the
    // common skip and is remembered for a note.
    if (!skip_per_l.empty()) {
      std::error_code ec;
      if (fs::is_regular_file(d / paramc_file, ec)) {
        try {
          const long L = read_parameters(d / paramc_file, e.name).nlx;
          if (const auto it = skip_per_l.find(L); it != skip_per_l.end())
            o.skip = static_cast<std::size_t>(it->second);
          else
            without.insert(L);
        } catch (const std::exception&) {
          // The report names the unreadable paramC_sets.
        }
      }
    }
    o.pictures = false;
    e.report = build_report(o);
    for (const auto& err : e.report.errors) m.errors.push_back(err);
    if (e.report.found.empty()) {
      m.notes.push_back(e.name + ": no result file yet, shown without estimates");
    }
    if (!e.report.params) m.notes.push_back(e.name + ": no readable paramC_sets");
    m.runs.push_back(std::move(e));
  }
  // The set gives one note per lattice size, however many runs share it.
  for (long L : without)
    m.notes.push_back("L = " + std::to_string(L) + ": no entry in --skip-per-L, " +
                      std::to_string(skip) + " warm-up bins left out (--skip)");
  // Sorts by lattice size first, then by the parameters in table order. A run without parameters
  // has an empty key, which compares less than any other, so such runs come first, by name.
  auto key = [](const RunEntry& e) {
    std::vector<double> k;
    if (e.report.params) {
      k.push_back(static_cast<double>(e.report.params->nlx));
      k.push_back(static_cast<double>(e.report.params->nly));
      for (const ParamSpec& s : param_table) k.push_back(parameter_value(*e.report.params, s.name));
    }
    return k;
  };
  std::stable_sort(m.runs.begin(), m.runs.end(), [&](const RunEntry& a, const RunEntry& b) {
    const auto ka = key(a), kb = key(b);
    return ka != kb ? ka < kb : a.name < b.name;
  });
  return m;
}

namespace {

// The rebinned error, or the naive one where the rebinning gives less (tau_int < 0: a rebinned
// error below the error of independent bins is noise of the rebinning, not less correlation).
double honest_error(double naive, const RebinAnalysis& a) {
  // Without a finite rebinned error the naive one is the fallback. Otherwise tau_int decides:
  // naive 0.010 and rebinned 0.008 with tau_int < 0 give 0.010, while a rebinned error with
  // tau_int >= 0 is taken as it is.
  if (!std::isfinite(a.error)) return naive;
  return a.tau_int < 0 && std::isfinite(naive) ? std::max(naive, a.error) : a.error;
}

}  // namespace

// Searches the scalars, then the derived quantities, then the sign, and the first match wins. A
// scalar without bins does not count as a match. The default result at the end is how callers
// learn that the quantity is absent.
Estimate estimate_of(const Report& r, std::string_view name) {
  for (const auto& s : r.scalars)
    if (s.name == name && s.summary.bins > 0)
      return {true, s.summary.mean, honest_error(s.summary.std_error, s.summary.rebin)};
  for (const auto& d : r.derived)
    if (d.name == name) return {true, d.jackknife.value, honest_error(d.jackknife.error, d.rebin)};
  if (name == "sign" && r.sign && r.sign->re.bins > 0)
    return {true, r.sign->re.mean, r.sign->re.rebin.error};
  return {};
}

// Gives the replicates behind a quantity, where estimate_of gives a value and an error. The two
// use different error estimates, rebinning there and the block jackknife here.
Resampled resampled_of(const Report& r, std::string_view name) {
  for (const auto& s : r.scalars)
    if (s.name == name) {
      // The minimum keeps the iterator within the data when the warm-up exceeds the number of
      // bins. The range is then empty, and resample_series returns a result that is not present.
      std::vector<double> x(
          s.bins.begin() + static_cast<long>(std::min(r.options.skip, s.bins.size())),
          s.bins.end());
      const std::size_t b = largest_bin_size(x.size());
      if (s.weights.empty())
        return resample_series(
            {x}, [](std::span<const double> v) { return v[0]; }, b);
      // A reweighted run: the ratio of the sums of f O and of Re f in every replicate.
      std::vector<double> w(
          s.weights.begin() + static_cast<long>(std::min(r.options.skip, s.weights.size())),
          s.weights.end());
      // Dividing the means inside each replicate, not bin by bin, keeps the correlation of
      // numerator and denominator in the error. Both series have the same length, so the ratio of
      // means equals the ratio of sums.
      return resample_series(
          {x, w}, [](std::span<const double> v) { return v[0] / v[1]; }, b);
    }
  // The inputs of a derived quantity are used as stored; no warm-up is removed here.
  for (const auto& d : r.derived)
    if (d.name == name && !d.inputs.empty())
      return resample_series(d.inputs, d.f, largest_bin_size(d.inputs[0].size()));
  return {};
}

// Maps a ratio to the structure factor peak it is built on: "R_AFM_zz" loses its first six
// characters and becomes "S_AFM_zz(0)". An empty result means there is no such peak. Since no
// returned name starts with "R_", the recursion in tail_health ends after one step.
std::string ratio_peak(std::string_view ratio) {
  const std::string r(ratio);
  if (r.rfind("R_AFM_", 0) == 0) return "S_AFM_" + r.substr(6) + "(0)";
  if (r == "R_VBS") return "S_VBS(K)";
  return {};
}

// These words go into the CSV and JSON output, so changing one changes what readers of those files
// see.
std::string_view to_string(TailHealth::Verdict v) {
  switch (v) {
    case TailHealth::Verdict::none:
      return "none";
    case TailHealth::Verdict::ok:
      return "ok";
    case TailHealth::Verdict::constant:
      return "constant";
    case TailHealth::Verdict::heavy:
      return "heavy_tail";
  }
  return "?";
}

namespace {

// Works on its own copy, as sorting would disturb the caller's order. The input must not be empty.
// An even count averages the middle pair: 1, 2, 4, 9 give 3.
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The per-bin values of a quantity after the warm-up (a derived one: its function of the bin's
// own values; a reweighted file: the bin's ratio).
std::vector<double> bin_values(const Report& r, std::string_view name) {
  std::vector<double> out;
  for (const auto& s : r.scalars)
    if (s.name == name) {
      // Weights are applied when there is one for each bin; otherwise the bins are returned
      // undivided.
      const std::size_t k = std::min(r.options.skip, s.bins.size());
      for (std::size_t i = k; i < s.bins.size(); ++i)
        out.push_back(s.weights.size() == s.bins.size() ? s.bins[i] / s.weights[i] : s.bins[i]);
      return out;
    }
  for (const auto& d : r.derived)
    if (d.name == name && !d.inputs.empty() && d.f) {
      // The function is applied to one bin at a time, with that bin's values in place of means.
      // For a nonlinear function the average of these numbers differs from the estimate, so they
      // serve for spotting outliers.
      std::vector<double> m(d.inputs.size());
      for (std::size_t i = 0; i < d.inputs[0].size(); ++i) {
        for (std::size_t j = 0; j < m.size(); ++j) m[j] = d.inputs[j][i];
        out.push_back(d.f(m));
      }
      return out;
    }
  return out;
}

std::string short_g(double v, int digits = 4) {
  char b[40];
  std::snprintf(b, sizeof b, "%.*g", digits, v);
  return b;
}

}  // namespace

// Combines three sources: the heavy-tail flags of the report, the per-sample traces, and the run's
// own bins. The first two set the verdict, widening and interval; the bins are checked separately
// and do not change the verdict.
TailHealth tail_health(const Report& r, std::string_view name) {
  TailHealth h;
  bool heavy_flag = false;
  for (const auto& s : r.scalars)
    if (s.name == name) heavy_flag = s.heavy_tail;
  for (const auto& d : r.derived)
    if (d.name == name) heavy_flag = d.heavy_tail;
  for (const auto& t : r.tails) {
    // One trace can stand for several observables, and the first trace that covers this name is
    // used.
    const auto obs = observables_of(t.name);
    if (std::find(obs.begin(), obs.end(), std::string(name)) == obs.end()) continue;
    h.column = t.name;
    h.verdict = t.constant ? TailHealth::Verdict::constant
                : t.infinite_variance ? TailHealth::Verdict::heavy
                                      : TailHealth::Verdict::ok;
    if (t.infinite_variance) {
      // A NaN widening marks a heavy tail for which no error can be quoted; passed to
      // Resampled::widen it makes the error NaN.
      if (!t.interval.trusted) {
        h.reason = t.interval.reason;
        h.widening = std::numeric_limits<double>::quiet_NaN();
      } else {
        // Half the interval's width in units of the naive error, at least 1 so that errors do not
        // shrink. An interval 0.8 to 1.4 with naive error 0.1 gives 3; 0.95 to 1.05 would give 0.5
        // and is raised to 1.
        if (t.naive_error > 0)
          h.widening = std::max(1.0, 0.5 * (t.interval.hi - t.interval.lo) / t.naive_error);
        if (obs.front() == name) {  // the traced value is this quantity's sample value
          h.interval = true;
          h.lo = t.interval.lo;
          h.hi = t.interval.hi;
        }
      }
    }
    break;
  }
  // The flag overrides a milder verdict from the trace, and also applies when no trace covers the
  // quantity. In that case there is neither interval nor reason.
  if (heavy_flag && h.verdict != TailHealth::Verdict::heavy) h.verdict = TailHealth::Verdict::heavy;
  // A ratio that is not heavy itself can still rest on a heavy peak. Its verdict stays as it is;
  // the peak's name goes into heavy_input, and the peak's widening and reason are taken over.
  if (h.verdict != TailHealth::Verdict::heavy) {
    const std::string peak = ratio_peak(name);
    if (!peak.empty()) {
      const TailHealth p = tail_health(r, peak);
      if (p.verdict == TailHealth::Verdict::heavy) {
        h.heavy_input = peak;
        h.widening = p.widening;
        if (!p.reason.empty()) h.reason = peak + ": " + p.reason;
      }
    }
  }
  // Bins out of line: beyond 10 MAD of the median of the run's bins.
  const std::vector<double> b = bin_values(r, name);
  // With fewer than five bins the median deviation says too little to call a bin an outlier.
  if (b.size() >= 5) {
    const double med = median_of(b);
    std::vector<double> dev;
    for (double v : b) dev.push_back(std::fabs(v - med));
    // Median and MAD hardly move when a few bins are wild, unlike mean and standard deviation.
    // Bins 1.0, 1.1, 0.9, 1.0, 5.0 have median 1.0 and MAD 0.1, so the last lies 40 MAD out.
    const double mad = median_of(dev);
    // When more than half the bins are equal the MAD is zero and the distance has no scale, so
    // none is marked.
    if (mad > 0)
      for (std::size_t i = 0; i < b.size(); ++i)
        if (dev[i] > 10 * mad) {
          // Numbered from 1 and counted with the warm-up bins included: after a warm-up of 20 the
          // first bin kept is bin 21.
          h.outlier_bins.push_back(i + 1 + std::min(r.options.skip, r.bins_equal_time));
          h.outlier_mads.push_back(dev[i] / mad);
        }
  }
  return h;
}

std::string tail_health_text(const TailHealth& h) {
  std::string s;
  switch (h.verdict) {
    case TailHealth::Verdict::none:
      s = h.heavy_input.empty() ? "-" : "- (" + h.heavy_input + " HEAVY)";
      break;
    case TailHealth::Verdict::ok:
      s = "ok";
      break;
    case TailHealth::Verdict::constant:
      s = "const";
      break;
    case TailHealth::Verdict::heavy:
      // Plain "HEAVY" covers a quantity without an interval of its own and without a stated
      // reason, for example when the trusted interval belongs to another observable of the trace.
      s = h.interval ? "HEAVY [" + short_g(h.lo) + ", " + short_g(h.hi) + "]"
          : h.reason.empty() ? "HEAVY" : "HEAVY no interval";
      break;
  }
  if (!h.outlier_bins.empty()) {
    s += h.outlier_bins.size() == 1 ? ", bin " : ", bins ";
    for (std::size_t i = 0; i < h.outlier_bins.size(); ++i)
      s += (i ? "," : "") + std::to_string(h.outlier_bins[i]);
    s += " out";
  }
  return s;
}

// Runs without a value for a parameter are passed over and do not count as a difference. Values
// are compared exactly, except for the computed dtau.
std::vector<std::string> varying_parameters(const MultiRun& m) {
  std::vector<std::string> out;
  for (const ParamSpec& s : param_table) {
    std::optional<double> first;
    bool varies = false;
    for (const auto& e : m.runs)
      if (auto v = run_parameter(e, s.name)) {
        if (!first)
          first = v;
        else if (*v != *first)
          varies = true;
      }
    if (varies) out.push_back(s.name);
  }
  // dtau depends on beta and ltrot alone, so it is examined when one of them varies. Both may
  // change while dtau does not: beta = 5 with ltrot = 50 and beta = 10 with ltrot = 100 both give
  // 0.1. The relative tolerance absorbs the rounding of the division.
  if (std::count(out.begin(), out.end(), "beta") || std::count(out.begin(), out.end(), "ltrot")) {
    std::optional<double> first;
    bool varies = false;
    for (const auto& e : m.runs) {
      const double v = e.dtau();
      if (!std::isfinite(v)) continue;
      if (!first)
        first = v;
      else if (std::fabs(v - *first) > 1e-12 * std::fabs(*first))
        varies = true;
    }
    if (varies) out.push_back("dtau");
  }
  return out;
}

namespace {

std::string short_value(double v) { return detail::fmt("%.8g", v); }
// Seventeen significant digits let a double be read back unchanged. NaN and infinity become an
// empty field.
std::string full_value(double v) {
  if (!std::isfinite(v)) return "";
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}
// Quotes a field that contains a comma, a quote or a line break, and doubles the quotes inside it.
std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

}  // namespace

std::string multirun_text(const MultiRun& m, const std::vector<std::string>& columns) {
  std::vector<std::string> params = varying_parameters(m);
  // For a single run, or when nothing varies, the full parameter list is shown, as the table would
  // otherwise not say what was run.
  if (m.runs.size() == 1 || params.empty())
    for (const ParamSpec& s : param_table)
      if (std::find(params.begin(), params.end(), s.name) == params.end()) params.push_back(s.name);
  std::vector<std::string> head{"run"};
  head.insert(head.end(), params.begin(), params.end());
  head.push_back("bins");
  for (const auto& c : columns) {
    head.push_back(c);
    head.push_back("tail");
  }
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> health_notes;
  for (const auto& e : m.runs) {
    std::vector<std::string> r{e.name};
    for (const auto& p : params) {
      auto v = run_parameter(e, p);
      r.push_back(v ? short_value(*v) : "-");
    }
    r.push_back(std::to_string(e.report.used_equal_time));
    for (const auto& c : columns) {
      const Estimate x = estimate_of(e.report, c);
      r.push_back(x.present ? fmt_value_error(x.value, x.error) : "-");
      // A missing estimate still fills both of its cells. Rows must be as long as the head,
      // because the width calculation below indexes them by its columns.
      if (!x.present) {
        r.push_back("");
        continue;
      }
      const TailHealth h = tail_health(e.report, c);
      r.push_back(tail_health_text(h));
      for (std::size_t i = 0; i < h.outlier_bins.size(); ++i)
        health_notes.push_back(e.name + ": " + c + ": bin " + std::to_string(h.outlier_bins[i]) +
                               " lies " + short_g(h.outlier_mads[i], 3) +
                               " MAD from the median of the run's bins");
      if (h.verdict == TailHealth::Verdict::heavy && !h.reason.empty())
        health_notes.push_back(e.name + ": " + c + ": infinite variance and no trustworthy "
                               "interval (" + h.reason + "): no error bar");
    }
    rows.push_back(r);
  }
  // Widths are found after the rows are complete, from the longest cell of each column, heading
  // included.
  std::vector<std::size_t> w(head.size());
  for (std::size_t c = 0; c < head.size(); ++c) {
    w[c] = head[c].size();
    for (const auto& r : rows) w[c] = std::max(w[c], r[c].size());
  }
  std::string out = "Runs: " + std::to_string(m.runs.size()) +
                    " (parameters from each run's paramC_sets; estimates as mean(error): the "
                    "plain mean, or a derived quantity at the full means, with the rebinned "
                    "error, the naive one where that is larger and tau_int < 0;\n"
                    "  tail: the verdict of the run's per-sample trace, ok, HEAVY [68 % interval] "
                    "(infinite variance: quote the interval, not the error), - (not traced); "
                    "'bin n out': a bin beyond 10 MAD)\n";
  // The padding leaves a blank between columns; trailing blanks are then cut from the line.
  auto line = [&](const std::vector<std::string>& r) {
    std::string s;
    for (std::size_t c = 0; c < r.size(); ++c) s += pad(r[c], w[c] + 1);
    return s.substr(0, s.find_last_not_of(' ') + 1) + "\n";
  };
  out += line(head);
  for (const auto& r : rows) out += line(r);
  for (const auto& n : m.notes) out += "Note: " + n + "\n";
  for (const auto& n : health_notes) out += "Note: " + n + "\n";
  for (const auto& e : m.errors) out += "Error: " + e + "\n";
  return out;
}

// Lists the full parameter table whether or not a value varies, so the columns depend on the
// requested quantities and not on the runs. The value and error pairs of all quantities come
// first, then four tail columns for each.
std::string multirun_csv(const MultiRun& m, const std::vector<std::string>& columns) {
  std::string out = "run,dir";
  for (const ParamSpec& s : param_table) out += std::string(",") + s.name;
  out += ",dtau,bins";
  for (const auto& c : columns) out += "," + csv_field(c) + "," + csv_field(c + "_error");
  for (const auto& c : columns)
    out += "," + csv_field(c + "_tail") + "," + csv_field(c + "_lo") + "," + csv_field(c + "_hi") +
           "," + csv_field(c + "_bins_out");
  out += "\n";
  for (const auto& e : m.runs) {
    out += csv_field(e.name) + "," + csv_field(e.dir.string());
    for (const ParamSpec& s : param_table) {
      auto v = run_parameter(e, s.name);
      out += "," + (v ? full_value(*v) : std::string());
    }
    out += "," + full_value(e.dtau()) + "," + std::to_string(e.report.used_equal_time);
    for (const auto& c : columns) {
      const Estimate x = estimate_of(e.report, c);
      out += "," + (x.present ? full_value(x.value) : std::string()) + "," +
             (x.present ? full_value(x.error) : std::string());
    }
    for (const auto& c : columns) {
      if (!estimate_of(e.report, c).present) {
        // Four commas for the four tail columns, so later fields stay under their headings.
        out += ",,,,";
        continue;
      }
      const TailHealth h = tail_health(e.report, c);
      std::string bins;
      // Separated by blanks, so that the list stays one CSV field.
      for (std::size_t i = 0; i < h.outlier_bins.size(); ++i)
        bins += (i ? " " : "") + std::to_string(h.outlier_bins[i]);
      std::string verdict(to_string(h.verdict));
      // A ratio that rests on a heavy peak would otherwise show "none" or "ok" here and hide the
      // problem.
      if (h.verdict != TailHealth::Verdict::heavy && !h.heavy_input.empty())
        verdict = "heavy_input";
      out += "," + verdict + "," + (h.interval ? full_value(h.lo) : std::string()) + "," +
             (h.interval ? full_value(h.hi) : std::string()) + "," + bins;
    }
    out += "\n";
  }
  return out;
}

Json multirun_json(const MultiRun& m, const std::vector<std::string>& columns) {
  Json root = Json::object();
  root.set("program", "pqmc-analyze");
  Json runs = Json::array();
  for (const auto& e : m.runs) {
    Json r = Json::object();
    r.set("run", e.name);
    r.set("dir", e.dir.string());
    if (e.report.params) {
      Json p = Json::object();
      // Values come straight from the parameters, without the substitution of nbin that
      // run_parameter makes for the tables.
      for (const ParamSpec& s : param_table)
        p.set(s.name, parameter_value(*e.report.params, s.name));
      r.set("parameters", p);
    } else {
      r.set("parameters", nullptr);
    }
    r.set("dtau", e.dtau());
    r.set("bins", e.report.used_equal_time);
    Json est = Json::object();
    for (const auto& c : columns) {
      const Estimate x = estimate_of(e.report, c);
      // The key is kept with a null value, so a reader can tell a quantity without an estimate
      // from one that was not requested.
      if (!x.present) {
        est.set(c, nullptr);
        continue;
      }
      Json v = Json::object();
      v.set("value", x.value);
      v.set("error", x.error);
      const TailHealth h = tail_health(e.report, c);
      v.set("tail", std::string(to_string(h.verdict)));
      if (!h.column.empty()) v.set("traced_column", h.column);
      if (!h.heavy_input.empty()) v.set("heavy_input", h.heavy_input);
      if (h.interval) {
        Json iv = Json::object();
        iv.set("lo", h.lo);
        iv.set("hi", h.hi);
        v.set("interval", iv);
      } else {
        v.set("interval", nullptr);
      }
      if (!h.reason.empty()) v.set("no_interval_reason", h.reason);
      // Written even when empty, unlike the optional keys above, so readers may iterate over it
      // without a check.
      Json ob = Json::array();
      for (std::size_t i = 0; i < h.outlier_bins.size(); ++i) {
        Json b = Json::object();
        b.set("bin", h.outlier_bins[i]);
        b.set("mads", h.outlier_mads[i]);
        ob.push(b);
      }
      v.set("bins_out", ob);
      est.set(c, v);
    }
    r.set("estimates", est);
    runs.push(r);
  }
  root.set("runs", runs);
  Json notes = Json::array(), errors = Json::array();
  for (const auto& n : m.notes) notes.push(n);
  for (const auto& e : m.errors) errors.push(e);
  root.set("notes", notes);
  root.set("errors", errors);
  return root;
}

}  // namespace pqmc::analysis
