// Crossings of a correlation ratio between consecutive lattice sizes, with resampled errors.
#include "study/crossing.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "analysis/format.hpp"
#include "analysis/stats.hpp"

namespace pqmc::analysis {

namespace {

// Crossing of the lines (xa, a1)-(xb, b1) and (xa, a2)-(xb, b2): parameter and ratio.
std::pair<double, double> meet(double xa, double xb, double a1, double b1, double a2, double b2) {
  const double da = a2 - a1, db = b2 - b1;
  const double t = da / (da - db);
  return {xa + t * (xb - xa), a1 + t * (b1 - a1)};
}

}  // namespace

CrossingStudy find_crossings(const std::vector<RatioPoint>& points, const std::string& quantity,
                             const std::string& parameter) {
  CrossingStudy c;
  c.quantity = quantity;
  c.parameter = parameter;
  std::map<long, std::map<double, const RatioPoint*>> by_l;
  for (const auto& p : points) {
    if (!p.r.present) continue;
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
  for (auto it = by_l.begin(); it != by_l.end() && std::next(it) != by_l.end(); ++it) {
    const auto& [L1, c1] = *it;
    const auto& [L2, c2] = *std::next(it);
    std::vector<double> xs;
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
      if (!(da == 0 || (da < 0) != (db < 0)) || da == db) continue;
      found = true;
      Crossing k;
      k.L1 = L1, k.L2 = L2, k.xa = xs[i], k.xb = xs[i + 1];
      std::tie(k.x, k.y) = meet(k.xa, k.xb, a1->r.value, b1->r.value, a2->r.value, b2->r.value);
      // Each run's replicates in turn, the others at their full-data values.
      const RatioPoint* runs[4] = {a1, b1, a2, b2};
      double vx = 0, vy = 0;
      bool have_error = true;
      for (int r = 0; r < 4; ++r) {
        const auto& rep = runs[r]->r.replicates;
        if (rep.size() < 2) {
          have_error = false;
          continue;
        }
        std::vector<double> xr, yr;
        for (double v : rep) {
          double val[4] = {a1->r.value, b1->r.value, a2->r.value, b2->r.value};
          val[r] = v;
          const auto [x, y] = meet(k.xa, k.xb, val[0], val[1], val[2], val[3]);
          xr.push_back(x);
          yr.push_back(y);
        }
        const double n = static_cast<double>(rep.size());
        vx += (n - 1) * (n - 1) / n * variance(xr);
        vy += (n - 1) * (n - 1) / n * variance(yr);
      }
      for (const RatioPoint* p : runs) {
        if (p->health.flagged() &&
            std::find(k.flagged.begin(), k.flagged.end(), p->run) == k.flagged.end())
          k.flagged.push_back(p->run);
        if (p->no_error) k.no_error = true;
      }
      if (k.no_error) have_error = false;
      auto unresolved_at = [](const RatioPoint* p1, const RatioPoint* p2) {
        const double e = std::hypot(p1->r.error(), p2->r.error());
        return std::isfinite(e) && e > std::fabs(p2->r.value - p1->r.value);
      };
      k.unresolved = unresolved_at(a1, a2) && unresolved_at(b1, b2);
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
    if (est.present && std::isfinite(re) && re > 0 && est.error > re) p.r.widen(est.error / re);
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

std::string scanned_parameter(const MultiRun& m) {
  static const std::set<std::string> follows{"nlx", "nly", "ne", "beta", "ltrot", "ntdm", "dtau"};
  std::vector<std::string> v;
  for (const auto& p : varying_parameters(m))
    if (!follows.count(p)) v.push_back(p);
  // U scanned as rhub1 = rhub2 (no ramp) counts once.
  if (v.size() == 2 && v[0] == "rhub1" && v[1] == "rhub2") return "rhub1";
  return v.size() == 1 ? v[0] : std::string();
}

std::string crossing_text(const CrossingStudy& c) {
  std::string o = "Crossings of " + c.quantity + " against " + c.parameter +
                  " (consecutive sizes; linear between the neighbouring grid points; jackknife "
                  "errors over the bins of the four runs; values are the plain estimator at the "
                  "full means, as in the table; errors widened where the table's error is larger "
                  "and by the 68 % interval of a heavy tail)\n";
  for (const auto& cv : c.curves) {
    o += "  L = " + std::to_string(cv.L) + ":";
    for (std::size_t i = 0; i < cv.x.size(); ++i)
      o += "  " + detail::g(cv.x[i]) + " " + fmt_value_error(cv.y[i], cv.err[i]);
    o += "\n";
  }
  o += "  L1   L2   between          " + detail::pad(c.parameter + "*", 16) + c.quantity + "*\n";
  for (const auto& k : c.crossings)
    o += "  " + detail::pad(std::to_string(k.L1), 4) + " " + detail::pad(std::to_string(k.L2), 4) +
         " " + detail::pad(detail::g(k.xa) + " .. " + detail::g(k.xb), 16) + " " +
         detail::pad(fmt_value_error(k.x, k.x_error), 16) +
         detail::pad(fmt_value_error(k.y, k.y_error), 14) +
         (k.flagged.empty() ? "" : " FLAGGED") + (k.unresolved ? " UNRESOLVED" : "") + "\n";
  if (c.crossings.empty()) o += "  (no crossing found)\n";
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
  if (it == names.end() || it->second == parameter) return parameter;
  return it->second + " (" + parameter + ")";
}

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
