// Systematic errors of the projection: convergence in beta, extrapolation in dtau.
#include "study/systematics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>

#include "analysis/format.hpp"
#include "analysis/stats.hpp"

namespace pqmc::analysis {

using detail::g;
using detail::pad;

// Solves the normal equations from five weighted sums. ok stays false for fewer than two points or
// when all x coincide. y must be as long as x, while an err of another length selects equal
// weights.
LinearFit weighted_linear_fit(const std::vector<double>& x, const std::vector<double>& y,
                              const std::vector<double>& err) {
  LinearFit f;
  const std::size_t n = x.size();
  if (n < 2) return f;
  // One zero, negative or non-finite error switches the whole fit to equal weights, since 1/err^2
  // would otherwise give that point an infinite or meaningless weight.
  bool weighted = err.size() == n;
  for (double e : err) weighted = weighted && std::isfinite(e) && e > 0;
  double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = weighted ? 1.0 / (err[i] * err[i]) : 1.0;
    sw += w, sx += w * x[i], sy += w * y[i], sxx += w * x[i] * x[i], sxy += w * x[i] * y[i];
  }
  // For points (1, 3) and (3, 7) with unit errors the sums are sw = 2, sx = 4, sy = 10, sxx = 10,
  // sxy = 24. This gives det = 4, b = (48 - 40) / 4 = 2 and a = (100 - 96) / 4 = 1.
  const double det = sw * sxx - sx * sx;
  // Written as a negation so that a NaN determinant is turned away together with zero.
  if (!(std::fabs(det) > 0)) return f;
  f.ok = true;
  f.b = (sw * sxy - sx * sy) / det;
  f.a = (sxx * sy - sx * sxy) / det;
  const double nanv = std::numeric_limits<double>::quiet_NaN();
  f.a_error = weighted ? std::sqrt(sxx / det) : nanv;
  f.b_error = weighted ? std::sqrt(sw / det) : nanv;
  f.dof = static_cast<int>(n) - 2;
  for (std::size_t i = 0; i < n; ++i) {
    // Without weights chi2 is the plain sum of squared residuals and says nothing about the size
    // of the errors.
    const double r = (y[i] - f.a - f.b * x[i]) / (weighted ? err[i] : 1.0);
    f.chi2 += r * r;
  }
  return f;
}

namespace {

// Parameters besides `allowed` that differ between the runs.
std::vector<std::string> other_differences(const MultiRun& m,
                                           const std::set<std::string>& allowed) {
  std::vector<std::string> v;
  for (const auto& p : varying_parameters(m))
    if (!allowed.count(p)) v.push_back(p);
  return v;
}

}  // namespace

std::vector<Extrapolation> dtau_extrapolation(const MultiRun& m,
                                              const std::vector<std::string>& columns,
                                              std::vector<std::string>& notes) {
  // The names listed may differ without a note: a new dtau at fixed beta changes ltrot, and bins
  // and sweeps affect only the statistics. Any other difference adds a note, but the fit is still
  // made.
  const auto other = other_differences(m, {"beta", "ltrot", "ntdm", "dtau", "nbin", "nsweep"});
  if (!other.empty())
    notes.push_back("the runs differ in " + detail::join(other) +
                    " as well, not only in dtau: the extrapolation mixes them");
  std::vector<Extrapolation> out;
  for (const auto& c : columns) {
    Extrapolation e;
    e.name = c;
    for (const auto& r : m.runs) {
      const Estimate x = estimate_of(r.report, c);
      // A run lacking this quantity or a finite dtau is passed over for this column only. The
      // three vectors grow together, so one index means one run in all of them.
      if (!x.present || !std::isfinite(r.dtau())) continue;
      e.dtau.push_back(r.dtau());
      e.value.push_back(x.value);
      e.error.push_back(x.error);
    }
    if (e.dtau.empty()) continue;
    std::vector<double> x2;
    // The fit is linear in dtau^2, so 0.1 and 0.2 enter as 0.01 and 0.04; e.dtau keeps the plain
    // values for the printed list.
    for (double d : e.dtau) x2.push_back(d * d);
    e.fit = weighted_linear_fit(x2, e.value, e.error);
    out.push_back(e);
  }
  return out;
}

std::string extrapolation_text(const std::vector<Extrapolation>& ex,
                               const std::vector<std::string>& notes) {
  std::string o =
      "Extrapolation dtau -> 0, value = a + b dtau^2 (weighted least squares, errors from the "
      "covariance of the fit):\n";
  o += "  " + pad("quantity", 14) + pad("runs", 5) + pad("a (dtau -> 0)", 18) + pad("b", 18) +
       "chi2/dof   per run: dtau value\n";
  for (const auto& e : ex) {
    std::string runs;
    for (std::size_t i = 0; i < e.dtau.size(); ++i)
      runs += "  " + g(e.dtau[i], 4) + " " + fmt_value_error(e.value[i], e.error[i]);
    // Two runs fix the line completely and leave dof = 0, so "(exact)" is shown instead of a
    // division by zero. Three runs with chi2 = 1.5 have dof = 1 and show 1.5.
    const std::string chi = !e.fit.ok       ? "-"
                            : e.fit.dof > 0 ? g(e.fit.chi2 / e.fit.dof, 3)
                                            : "(exact)";
    o += "  " + pad(e.name, 14) + pad(std::to_string(e.dtau.size()), 5) +
         pad(e.fit.ok ? fmt_value_error(e.fit.a, e.fit.a_error) : "needs 2 dtau", 18) +
         pad(e.fit.ok ? fmt_value_error(e.fit.b, e.fit.b_error) : "-", 18) + pad(chi, 10) + runs +
         "\n";
  }
  for (const auto& n : notes) o += "Note: " + n + "\n";
  return o;
}

// Keeps pointers to the entries of m, sorts those by beta and leaves m as it is. Runs without
// parameters are dropped, as they have no beta to sort by.
std::string beta_table(const MultiRun& m, const std::vector<std::string>& columns) {
  std::vector<const RunEntry*> runs;
  for (const auto& r : m.runs)
    if (r.report.params) runs.push_back(&r);
  // The stable sort keeps runs of equal beta in their order in m, so the last of those at the
  // largest beta becomes the reference.
  std::stable_sort(runs.begin(), runs.end(), [](const RunEntry* a, const RunEntry* b) {
    return a->report.params->beta < b->report.params->beta;
  });
  std::string o =
      "Convergence in the projection length: estimates against beta; in brackets the distance "
      "from the largest beta in units of the combined error\n";
  const auto other = other_differences(m, {"beta", "ltrot", "ntdm", "dtau", "nbin", "nsweep"});
  if (!other.empty())
    o += "Note: the runs differ in " + detail::join(other) + " as well, not only in beta\n";
  if (runs.empty()) return o + "(no run with paramC_sets)\n";
  const RunEntry* last = runs.back();
  std::vector<std::string> head{"beta", "ltrot", "dtau"};
  head.insert(head.end(), columns.begin(), columns.end());
  std::vector<std::vector<std::string>> rows;
  for (const RunEntry* r : runs) {
    std::vector<std::string> row{g(r->report.params->beta), std::to_string(r->report.params->ltrot),
                                 g(r->dtau(), 4)};
    for (const auto& c : columns) {
      const Estimate x = estimate_of(r->report, c), ref = estimate_of(last->report, c);
      if (!x.present) {
        row.push_back("-");
        continue;
      }
      std::string s = fmt_value_error(x.value, x.error);
      // Compares pointers, not beta: a second run at the largest beta still gets its distance from
      // the reference.
      if (r != last && ref.present) {
        // The errors are added in quadrature, as for independent runs: 1.30 with error 0.03
        // against 1.20 with 0.04 gives sig = 0.05 and "[+2.0]". A zero or NaN sig leaves the
        // bracket out.
        const double sig = std::sqrt(x.error * x.error + ref.error * ref.error);
        if (sig > 0) s += " [" + detail::fmt("%+.1f", (x.value - ref.value) / sig) + "]";
      }
      row.push_back(s);
    }
    rows.push_back(row);
  }
  // Each width is that of the longest cell in its column, heading included. This relies on every
  // row having a cell per heading, which is why a missing estimate is entered as "-".
  std::vector<std::size_t> w(head.size());
  for (std::size_t c = 0; c < head.size(); ++c) {
    w[c] = head[c].size();
    for (const auto& r : rows) w[c] = std::max(w[c], r[c].size());
  }
  auto line = [&](const std::vector<std::string>& r) {
    std::string s = " ";
    for (std::size_t c = 0; c < r.size(); ++c) s += " " + pad(r[c], w[c]);
    // Cuts the padding after the last cell, so that lines do not end in blanks.
    return s.substr(0, s.find_last_not_of(' ') + 1) + "\n";
  };
  o += line(head);
  for (const auto& r : rows) o += line(r);
  return o;
}

}  // namespace pqmc::analysis
