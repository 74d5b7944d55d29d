// Crossings of a correlation ratio between consecutive lattice sizes, with resampled errors.
#include "study/crossing.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>

#include "analysis/format.hpp"
#include "analysis/stats.hpp"

namespace pqmc::analysis {

namespace {

// Crossing of the lines (xa, a1)-(xb, b1) and (xa, a2)-(xb, b2): parameter and ratio.
std::pair<double, double> meet(double xa, double xb, double a1, double b1, double a2, double b2) {
  // da and db are the gaps between the two lines at xa and xb. The gap is linear in t, so it
  // vanishes at t = da / (da - db): gaps 0.02 and -0.06 give t = 0.25, a quarter of the way from
  // xa to xb. Equal gaps mean parallel lines and a zero divisor, so da and db must differ.
  const double da = a2 - a1, db = b2 - b1;
  const double t = da / (da - db);
  return {xa + t * (xb - xa), a1 + t * (b1 - a1)};
}

}  // namespace

// Weighted least squares through the 3 x 3 normal equations, returning {c0, c1, c2} in the
// uncentred x. The three vectors must have equal length, and at least three distinct x with
// positive weight are needed; with fewer the matrix is singular and a pivot comes out zero.
std::array<double, 3> quadratic_fit(const std::vector<double>& x, const std::vector<double>& y,
                                    const std::vector<double>& w) {
  // Normal equations of y = c0 + c1 x + c2 x^2, x centred for their conditioning.
  double xm = 0, sw = 0;
  for (std::size_t i = 0; i < x.size(); ++i) xm += w[i] * x[i], sw += w[i];
  xm /= sw;
  // Augmented matrix: columns 0 to 2 hold the weighted sums of powers of t, column 3 the
  // right-hand side. Row swaps and eliminations must run over all four columns to keep the two
  // consistent.
  double m[3][4] = {};
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = x[i] - xm, p[3] = {1, t, t * t};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m[r][c] += w[i] * p[r] * p[c];
      m[r][3] += w[i] * p[r] * y[i];
    }
  }
  for (int c = 0; c < 3; ++c) {  // Gauss-Jordan with partial pivoting
    int piv = c;
    for (int r = c + 1; r < 3; ++r)
      if (std::fabs(m[r][c]) > std::fabs(m[piv][c])) piv = r;
    for (int k = 0; k < 4; ++k) std::swap(m[c][k], m[piv][k]);
    for (int r = 0; r < 3; ++r) {
      // Rows above the pivot are cleared as well as those below, so only the diagonal is left at
      // the end and each coefficient is a single division, without back substitution.
      if (r == c) continue;
      const double f = m[r][c] / m[c][c];
      for (int k = c; k < 4; ++k) m[r][k] -= f * m[c][k];
    }
  }
  const double a = m[0][3] / m[0][0], b = m[1][3] / m[1][1], q = m[2][3] / m[2][2];
  // Back from t = x - xm.
  return {a - b * xm + q * xm * xm, b - 2 * q * xm, q};
}

// Groups the points into one curve per L, then walks neighbouring sizes over their common
// parameter values. Each interval where the gap between the curves changes sign gives one
// Crossing, with its errors from a jackknife over the runs used. Whatever is skipped or replaced
// on the way is reported in c.notes.
CrossingStudy find_crossings(const std::vector<RatioPoint>& points, const std::string& quantity,
                             const std::string& parameter) {
  CrossingStudy c;
  c.quantity = quantity;
  c.parameter = parameter;
  // Both maps are ordered: sizes ascend, so std::next is the next larger L present, and x ascends
  // along a curve. The x keys are compared exactly, so two runs share a grid point only if their
  // doubles are equal. The pointers refer into `points`, which must stay unchanged during the
  // call.
  std::map<long, std::map<double, const RatioPoint*>> by_l;
  for (const auto& p : points) {
    if (!p.r.present) continue;
    // operator[] creates a null pointer for a new (L, x), so a non-null slot means that an earlier
    // run already holds this grid point.
    auto& slot = by_l[p.L][p.x];
    if (slot)
      c.notes.push_back("L = " + std::to_string(p.L) + ", " + parameter + " = " + detail::g(p.x) +
                        ": two runs (" + slot->run + ", " + p.run + "); the first is used");
    else
      slot = &p;
  }
  for (const auto& [L, curve] : by_l) {
    CrossingCurve cc;
    cc.L = L;
    for (const auto& [x, p] : curve) {
      cc.x.push_back(x);
      cc.y.push_back(p->r.value);
      cc.err.push_back(p->r.error());
    }
    c.curves.push_back(cc);
  }
  // The test against end() comes first because std::next may not be applied to end(), which is
  // what begin() is when no point was present.
  for (auto it = by_l.begin(); it != by_l.end() && std::next(it) != by_l.end(); ++it) {
    const auto& [L1, c1] = *it;
    const auto& [L2, c2] = *std::next(it);
    std::vector<double> xs;
    // Only values of x measured at both sizes count; a point that one curve alone has takes no
    // part in this pair, neither in the bracketing nor in the fits.
    for (const auto& [x, p] : c1)
      if (c2.count(x)) xs.push_back(x);
    if (xs.size() < 2) {
      c.notes.push_back("L = " + std::to_string(L1) + " and " + std::to_string(L2) +
                        ": fewer than two common values of " + parameter);
      continue;
    }
    bool found = false;
    for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
      const RatioPoint *a1 = c1.at(xs[i]), *b1 = c1.at(xs[i + 1]), *a2 = c2.at(xs[i]),
                       *b2 = c2.at(xs[i + 1]);
      const double da = a2->r.value - a1->r.value, db = b2->r.value - b1->r.value;
      // Gaps 0.02 and -0.01 bracket a crossing, 0.02 and 0.01 do not; a gap of exactly zero at the
      // left end counts as one. Equal gaps are skipped, which also keeps the divisor in meet()
      // from being zero.
      if (!(da == 0 || (da < 0) != (db < 0)) || da == db) continue;
      found = true;
      Crossing k;
      k.L1 = L1, k.L2 = L2, k.xa = xs[i], k.xb = xs[i + 1];
      // The points of the fit: the bracketing two common values and one neighbour each side.
      const std::size_t lo = i > 0 ? i - 1 : i, hi = std::min(i + 2, xs.size() - 1);
      std::vector<const RatioPoint*> runs;  // curve L1's points, then L2's
      for (const auto* curve : {&c1, &c2})
        for (std::size_t j = lo; j <= hi; ++j) runs.push_back(curve->at(xs[j]));
      // Points per curve, two to four. With five common values, i = 0 takes indices 0 to 2 (three
      // points) and i = 1 takes 0 to 3 (four); with only two common values it is two and no
      // quadratic is possible.
      const std::size_t per = hi - lo + 1;
      k.points = per;
      std::vector<double> full;
      for (const RatioPoint* p : runs) full.push_back(p->r.value);
      // Weights 1/error^2 of the full data, the same in every replicate.
      std::vector<double> w;
      // One zero, infinite or NaN error makes the whole set unweighted, for both curves: mixing
      // 1/error^2 (10000 for an error of 0.01) with a placeholder of 1 would all but remove the
      // point without an error from the fit.
      bool weighted = true;
      for (const RatioPoint* p : runs) {
        const double e = p->r.error();
        weighted = weighted && std::isfinite(e) && e > 0;
        w.push_back(weighted ? 1 / (e * e) : 1.0);
      }
      if (!weighted) std::fill(w.begin(), w.end(), 1.0);
      std::vector<double> xfit(xs.begin() + static_cast<long>(lo),
                               xs.begin() + static_cast<long>(hi) + 1);
      // The crossing for a set of the runs' values: the quadratic fits' meeting point nearest
      // `near` (their difference's root) or, with fewer than three points, the lines'.
      auto solve = [&](const std::vector<double>& v, double near) -> std::pair<double, double> {
        // Position of xa inside the fit window: 0 at the left edge of the grid, otherwise 1. In v
        // the first `per` values belong to L1 and the rest to L2, hence the offset per + ia.
        const std::size_t ia = i - lo, ib = ia + 1;
        if (per < 3)
          return meet(k.xa, k.xb, v[ia], v[ib], v[per + ia], v[per + ib]);
        const std::array<double, 3> f1 =
            quadratic_fit(xfit, {v.begin(), v.begin() + static_cast<long>(per)},
                          {w.begin(), w.begin() + static_cast<long>(per)});
        const std::array<double, 3> f2 =
            quadratic_fit(xfit, {v.begin() + static_cast<long>(per), v.end()},
                          {w.begin() + static_cast<long>(per), w.end()});
        // Coefficients of the difference of the two fits, a x^2 + b x + c0, whose roots are the
        // meeting points.
        const double a = f2[2] - f1[2], b = f2[1] - f1[1], c0 = f2[0] - f1[0];
        double x = near;
        // With next to no curvature in the difference, dividing by a would blow up rounding
        // errors, so the root of the linear part is taken. The threshold is relative to b, so it
        // follows the scale of the data.
        if (std::fabs(a) < 1e-14 * (std::fabs(b) + 1e-300)) {
          x = -c0 / b;
        } else {
          const double disc = b * b - 4 * a * c0;
          if (disc < 0) {
            // Without a real root the vertex is used, the place where the two fits come closest. A
            // jackknife replicate can end here even if the full data do cross.
            x = -b / (2 * a);
          } else {
            // Adding the root with the sign of b avoids cancellation between nearly equal numbers;
            // the second root follows from the product c0 / a. For a = 1, b = -3, c0 = 2: q = 2,
            // so r1 = 2 and r2 = 1, and near = 1.2 selects 1. q is zero only for a double root at
            // x = 0.
            const double q = -0.5 * (b + std::copysign(std::sqrt(disc), b));
            const double r1 = q / a, r2 = q != 0 ? c0 / q : r1;
            x = std::fabs(r1 - near) < std::fabs(r2 - near) ? r1 : r2;
          }
        }
        return {x, f1[0] + x * (f1[1] + x * f1[2])};
      };
      // The full data have no earlier estimate, so the middle of the bracket selects the root.
      // Fitted replicates start from k.x instead, which keeps them on the same root as the full
      // result.
      const double mid = 0.5 * (k.xa + k.xb);
      std::tie(k.x, k.y) = solve(full, mid);
      k.fitted = per >= 3;
      // Written as a negated range test so that a NaN, which fails every comparison, is caught
      // too. The range is that of all fit points, so an accepted crossing may lie somewhat outside
      // xa to xb.
      if (k.fitted && !(k.x >= xfit.front() && k.x <= xfit.back())) {
        // The fits do not meet within their points: the straight lines between xa and xb.
        k.fitted = false;
        k.points = 2;
        c.notes.push_back("L = " + std::to_string(L1) + " and " + std::to_string(L2) +
                          " between " + detail::g(k.xa) + " and " + detail::g(k.xb) +
                          ": the quadratic fits do not meet within their points; the straight "
                          "lines are used");
      }
      if (!k.fitted) {
        runs = {a1, b1, a2, b2};
        full = {a1->r.value, b1->r.value, a2->r.value, b2->r.value};
        xfit = {k.xa, k.xb};
      }
      // v must be in the order of `runs`: L1's points, then L2's, and for the straight lines
      // exactly a1, b1, a2, b2.
      auto crossing_of = [&](const std::vector<double>& v) {
        if (!k.fitted) return meet(k.xa, k.xb, v[0], v[1], v[2], v[3]);
        return solve(v, k.x);
      };
      // One jackknife over the blocks of every run involved: a replicate leaves out one block
      // of one run, every other run at its full value (the runs are independent).
      double vx = 0, vy = 0;
      bool have_error = true;
      for (std::size_t r = 0; r < runs.size(); ++r) {
        const auto& rep = runs[r]->r.replicates;
        // One replicate has no spread. The remaining runs are still gone through, but a partial
        // sum would understate the error, so none is given at all.
        if (rep.size() < 2) {
          have_error = false;
          continue;
        }
        std::vector<double> xr, yr;
        for (double v : rep) {
          std::vector<double> val = full;
          val[r] = v;
          const auto [x, y] = crossing_of(val);
          xr.push_back(x);
          yr.push_back(y);
        }
        const double n = static_cast<double>(rep.size());
        // The jackknife variance is (n - 1) / n times the sum of squared deviations; starting from
        // a sample variance with divisor n - 1 the factor becomes (n - 1)^2 / n, 8.1 for n = 10.
        // Contributions of independent runs add, so vx and vy are summed over the runs.
        vx += (n - 1) * (n - 1) / n * variance(xr);
        vy += (n - 1) * (n - 1) / n * variance(yr);
      }
      for (const RatioPoint* p : runs) {
        if (p->health.flagged() &&
            std::find(k.flagged.begin(), k.flagged.end(), p->run) == k.flagged.end())
          k.flagged.push_back(p->run);
        if (p->no_error) k.no_error = true;
      }
      // A run marked as having no valid interval overrides the jackknife, even if its replicates
      // gave a finite spread.
      if (k.no_error) have_error = false;
      // True when the combined error exceeds the gap: errors 0.03 and 0.04 combine to 0.05, more
      // than a gap of 0.02. A non-finite error yields false, so a missing error is not reported as
      // unresolved.
      auto unresolved_at = [](const RatioPoint* p1, const RatioPoint* p2) {
        const double e = std::hypot(p1->r.error(), p2->r.error());
        return std::isfinite(e) && e > std::fabs(p2->r.value - p1->r.value);
      };
      // Both ends must be unresolved; a clear gap at one of the bracketing points is enough to
      // avoid the mark.
      k.unresolved = unresolved_at(a1, a2) && unresolved_at(b1, b2);
      // NaN stands for "no error available", so that it cannot be mistaken for an error of zero.
      k.x_error = have_error ? std::sqrt(vx) : std::nan("");
      k.y_error = have_error ? std::sqrt(vy) : std::nan("");
      c.crossings.push_back(k);
    }
    if (!found)
      c.notes.push_back("L = " + std::to_string(L1) + " and " + std::to_string(L2) +
                        ": the curves do not cross between " + detail::g(xs.front()) + " and " +
                        detail::g(xs.back()));
  }
  return c;
}

// Turns each run into a point for find_crossings, widening its resampled error where other
// evidence calls for a larger one. A run without the parameter, its input parameters or the
// quantity is left out with a note, which also protects the dereferences further down.
std::vector<RatioPoint> ratio_points(const MultiRun& m, const std::string& quantity,
                                     const std::string& parameter,
                                     std::vector<std::string>& notes) {
  std::vector<RatioPoint> out;
  for (const auto& e : m.runs) {
    auto x = run_parameter(e, parameter);
    RatioPoint p;
    p.r = resampled_of(e.report, quantity);
    if (!x || !e.report.params || !p.r.present) {
      notes.push_back(e.name + ": no " + (x ? quantity : parameter) + ", left out");
      continue;
    }
    p.L = e.report.params->nlx;
    p.x = *x;
    p.run = e.name;
    p.health = tail_health(e.report, quantity);
    const Estimate est = estimate_of(e.report, quantity);
    const double re = p.r.error();
    // The error is only ever raised: a table error of 0.03 against 0.02 from the replicates gives
    // a factor of 1.5, while a smaller table error changes nothing. The checks on re keep the
    // quotient finite for a finite est.error.
    if (est.present && std::isfinite(re) && re > 0 && est.error > re) p.r.widen(est.error / re);
    // This comes on top of the widening by the table's error. If no finite factor is known the
    // point still stays in the study with its value, but find_crossings then gives no error for a
    // crossing that uses it.
    if (p.health.verdict == TailHealth::Verdict::heavy || !p.health.heavy_input.empty()) {
      if (std::isfinite(p.health.widening))
        p.r.widen(p.health.widening);
      else
        p.no_error = true;
    }
    out.push_back(p);
  }
  return out;
}

// Returns the one varying parameter that is not in `follows`, or an empty string when there is
// none or more than one, so a caller has to handle the empty case.
std::string scanned_parameter(const MultiRun& m) {
  // The lattice size and what follows it, and the statistics of a run (planned per size by the
  // scan): none of them is the scanned parameter.
  static const std::set<std::string> follows{"nlx",  "nly",    "ne",   "beta", "ltrot",
                                             "ntdm", "dtau",   "nbin", "nsweep", "nwin"};
  std::vector<std::string> v;
  for (const auto& p : varying_parameters(m))
    if (!follows.count(p)) v.push_back(p);
  // U scanned as rhub1 = rhub2 (no ramp) counts once.
  if (v.size() == 2 && v[0] == "rhub1" && v[1] == "rhub2") return "rhub1";
  return v.size() == 1 ? v[0] : std::string();
}

// Formats the study as plain text in a fixed order: the method, the curves, one table row per
// crossing, then warnings and notes. It computes nothing new.
std::string crossing_text(const CrossingStudy& c) {
  std::string o = "Crossings of " + c.quantity + " against " + c.parameter +
                  " (consecutive sizes; method: a weighted quadratic fit per L over the "
                  "bracketing grid points and one neighbour each side where at least three "
                  "exist, else the straight lines between the bracketing points; one jackknife "
                  "over the bins of every run the crossing uses; values are the plain estimator "
                  "at the full means, as in the table; errors widened where the table's error is "
                  "larger and by the 68 % interval of a heavy tail)\n";
  for (const auto& cv : c.curves) {
    o += "  L = " + std::to_string(cv.L) + ":";
    for (std::size_t i = 0; i < cv.x.size(); ++i)
      o += "  " + detail::g(cv.x[i]) + " " + fmt_value_error(cv.y[i], cv.err[i]);
    o += "\n";
  }
  o += "  L1   L2   between          " + detail::pad(c.parameter + "*", 16) +
       detail::pad(c.quantity + "*", 14) + " method\n";
  for (const auto& k : c.crossings)
    o += "  " + detail::pad(std::to_string(k.L1), 4) + " " + detail::pad(std::to_string(k.L2), 4) +
         " " + detail::pad(detail::g(k.xa) + " .. " + detail::g(k.xb), 16) + " " +
         detail::pad(fmt_value_error(k.x, k.x_error), 16) +
         detail::pad(fmt_value_error(k.y, k.y_error), 14) + " " +
         (k.fitted ? "quadratic fit, " + std::to_string(k.points) + " points per L" : "linear") +
         (k.flagged.empty() ? "" : " FLAGGED") + (k.unresolved ? " UNRESOLVED" : "") + "\n";
  if (c.crossings.empty()) o += "  (no crossing found)\n";
  // The warnings go in a second pass so that they do not break up the table; one crossing can get
  // both the flagged and the unresolved warning.
  for (const auto& k : c.crossings) {
    const std::string which = std::to_string(k.L1) + "/" + std::to_string(k.L2) + " between " +
                              detail::g(k.xa) + " and " + detail::g(k.xb);
    if (!k.flagged.empty()) {
      std::string runs;
      for (const auto& r : k.flagged) runs += (runs.empty() ? "" : ", ") + r;
      o += "Warning: crossing " + which + " rests on flagged run" +
           (k.flagged.size() > 1 ? "s " : " ") + runs +
           " (heavy tail or a bin out of line: see the table's tail column)" +
           (k.no_error ? "; no trustworthy interval there, so no error bar" : "") + "\n";
    }
    if (k.unresolved)
      o += "Warning: crossing " + which + ": at both grid points the error of " + c.quantity +
           " exceeds the gap between the curves; the crossing is not resolved and its error "
           "is not to be trusted\n";
  }
  for (const auto& n : c.notes) o += "Note: " + n + "\n";
  return o;
}

std::string physics_axis_name(const std::string& parameter) {
  // Energies in units of the hopping t (rt1 = 1 in every bundled input).
  static const std::map<std::string, std::string> names{
      {"rhub1", "U/t"}, {"rhub2", "U/t"}, {"rj", "J/t"},       {"beta", "Theta t"},
      {"dtau", "dtau t"}, {"L", "L"},     {"nlx", "L"},         {"twistx", "twistx"}};
  const auto it = names.find(parameter);
  // Unknown names, and those that map to themselves such as "L", come back without brackets;
  // "rhub1" becomes "U/t (rhub1)".
  if (it == names.end() || it->second == parameter) return parameter;
  return it->second + " (" + parameter + ")";
}

// Draws from the same CrossingStudy as crossing_text, so picture and table show the same numbers.
// An error that is NaN in the study is passed on as NaN to the curve or mark.
XYPlot crossing_plot(const CrossingStudy& c) {
  XYPlot p;
  p.title = c.quantity + " against " + physics_axis_name(c.parameter);
  p.xlabel = physics_axis_name(c.parameter);
  p.ylabel = c.quantity;
  for (const auto& cv : c.curves)
    p.series.push_back({"L = " + std::to_string(cv.L), cv.x, cv.y, cv.err});
  for (const auto& k : c.crossings) {
    p.marks.push_back(
        {k.x, k.y, k.x_error, k.y_error, std::to_string(k.L1) + "/" + std::to_string(k.L2)});
    p.caption.push_back("crossing L = " + std::to_string(k.L1) + ", " + std::to_string(k.L2) +
                        ": " + c.parameter + " = " + fmt_value_error(k.x, k.x_error) + ", " +
                        c.quantity + " = " + fmt_value_error(k.y, k.y_error));
  }
  return p;
}

}  // namespace pqmc::analysis
