// Excitation gaps from the time-displaced windows.
#include "study/gaps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "analysis/format.hpp"
#include "analysis/resultfiles.hpp"
#include "analysis/stats.hpp"
#include "study/multirun.hpp"

namespace pqmc::analysis {

namespace fs = std::filesystem;
using detail::g;

namespace {

// Stands for a gap or error that could not be computed. Comparisons with it come out false, so
// tests below are written as !(x > 0) where NaN has to fail too, and isfinite keeps such gaps out
// of the search for the smallest and out of the plot.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Least squares of ln C = a - gap tau over slices t1..t2 of the means m, with weights w.
std::pair<double, double> line_fit(std::span<const double> m, const std::vector<double>& w,
                                   double dtau, std::size_t t1, std::size_t t2) {
  // Sums of the weighted normal equations. With equal weights and ln C = 0, -0.5, -1 at tau = 0,
  // 1, 2 they give sw = 3, sx = 3, sxx = 5, sy = -1.5, sxy = -2.5, so det = 6, slope = -0.5 and
  // the returned gap is +0.5 with intercept 0.
  double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t t = t1; t <= t2; ++t) {
    // A mean that is zero, negative or NaN has no logarithm. One such slice makes the whole fit
    // NaN instead of being dropped, so a replicate does not quietly fit a different window.
    if (!(m[t] > 0)) return {nan, nan};
    const double x = static_cast<double>(t) * dtau, y = std::log(m[t]);
    sw += w[t], sx += w[t] * x, sy += w[t] * y, sxx += w[t] * x * x, sxy += w[t] * x * y;
  }
  // Zero when just one slice carries weight, so callers pass t2 >= t1 + 1.
  const double det = sw * sxx - sx * sx;
  const double slope = (sw * sxy - sx * sy) / det;
  return {(sy - slope * sx) / sw, -slope};
}

}  // namespace

// Works in a fixed order: C and the effective gaps, then the weights from the errors of C, then
// the window, then the fit. Weights and window are settled once on the full data and held fixed in
// the replicates, so the quoted error does not include the uncertainty of choosing the window.
GapFit fit_gap(const std::vector<std::vector<double>>& series, double dtau,
               std::optional<std::pair<double, double>> window,
               const std::vector<double>& weights) {
  GapFit f;
  f.dtau = dtau;
  const std::size_t nt = series.size();
  // The number of bins is read from slice 0 alone; the other slices, and the weights if given,
  // must hold as many. On this return tau and c stay empty, so the table has no rows and the plot
  // no points.
  if (nt < 2 || series[0].empty()) {
    f.note = "fewer than two slices";
    f.gap = f.gap_error = nan;
    return f;
  }
  // One block length for C, the effective gaps and the fit, so replicate j leaves out the same
  // bins in all of them.
  const std::size_t block = largest_bin_size(series[0].size());
  // A reweighted run: the last series is Re f, and every mean of C is divided by its mean
  // inside each replicate.
  const bool rw = !weights.empty();
  // Takes its argument by value and appends f as the last series, which is why c_of finds the mean
  // of f in m.back() however many slices precede it.
  auto with_f = [&](std::vector<std::vector<double>> s) {
    if (rw) s.push_back(weights);
    return s;
  };
  auto c_of = [rw](std::span<const double> m, std::size_t t) { return rw ? m[t] / m.back() : m[t]; };
  for (std::size_t t = 0; t < nt; ++t) {
    // Slices are resampled one at a time, so inside the function the slice has index 0 whatever t
    // is.
    const Resampled r = resample_series(
        with_f({series[t]}), [&](std::span<const double> m) { return c_of(m, 0); }, block);
    f.tau.push_back(static_cast<double>(t) * dtau);
    f.c.push_back(r.value);
    f.c_error.push_back(r.error());
  }
  // Two neighbouring slices are resampled together: their common fluctuations then cancel in the
  // ratio of each replicate, which errors combined from c_error would miss. There is one value
  // fewer than there are slices. C = 1.0 and 0.8 at dtau = 0.1 give ln(1.25)/0.1 = 2.23.
  for (std::size_t t = 0; t + 1 < nt; ++t) {
    const Resampled r = resample_series(
        with_f({series[t], series[t + 1]}),
        [&](std::span<const double> m) {
          const double a = c_of(m, 0), b = c_of(m, 1);
          return a > 0 && b > 0 ? std::log(a / b) / dtau : nan;
        },
        block);
    f.eff.push_back(r.value);
    f.eff_error.push_back(r.error());
  }
  // Weights 1/var(ln C); equal weights when the bins agree to rounding (a deterministic run).
  std::vector<double> w(nt, 1.0);
  bool weighted = true;
  for (std::size_t t = 0; t < nt; ++t) {
    // To first order the error of ln C is the relative error of C.
    const double rel = f.c_error[t] / std::fabs(f.c[t]);
    // The negated test also catches a NaN error, which arises with fewer than two blocks. A single
    // such slice switches the whole fit to equal weights; the fill below then overwrites weights
    // already set for earlier slices.
    if (!(rel > 1e-12)) weighted = false;
    if (weighted) w[t] = 1.0 / (rel * rel);
  }
  if (!weighted) std::fill(w.begin(), w.end(), 1.0);
  auto fit = [&](std::size_t t1, std::size_t t2) { return line_fit(f.c, w, dtau, t1, t2); };
  if (window) {
    f.window_chosen = false;
    // The two ends may be given in either order.
    const double lo = std::min(window->first, window->second),
                 hi = std::max(window->first, window->second);
    // The 1e-9 absorbs rounding when an end lies on a slice: 0.3/0.1 is slightly below 3 in double
    // precision, and a bare floor would end the window at slice 2. The upper end is also cut to
    // the last slice held.
    f.t1 = static_cast<std::size_t>(std::max(0.0, std::ceil(lo / dtau - 1e-9)));
    f.t2 = std::min(nt - 1, static_cast<std::size_t>(std::floor(hi / dtau + 1e-9)));
    // Written with + 1 on the left end because t2 - t1 would wrap round for unsigned values when
    // no slice lies between the ends.
    if (f.t2 < f.t1 + 1) {
      f.note = "the window " + g(lo) + " .. " + g(hi) + " holds fewer than two slices";
      f.gap = f.gap_error = nan;
      return f;
    }
  } else {
    // The signal: slices up to the last with C > 0 known to 30 %.
    std::size_t tmax = 0;
    // Stops at the first slice that fails, so a good slice beyond a bad one is not used. A NaN
    // error passes this test, so data with too few blocks for an error still get a window.
    while (tmax + 1 < nt && f.c[tmax + 1] > 0 && !(f.c_error[tmax + 1] > 0.3 * f.c[tmax + 1]))
      ++tmax;
    if (!(f.c[0] > 0) || tmax < 2) {
      f.note = "C(tau) is not positive and known over three slices: no gap";
      f.gap = f.gap_error = nan;
      // No fit is made, but the range is kept so that the table can star the slices that had a
      // signal.
      f.t1 = 0, f.t2 = tmax;
      return f;
    }
    f.t2 = tmax;
    f.plateau = false;
    // Tries the earliest start first and takes the first that works, which keeps the window as
    // long as possible. At least three slices remain, since two would be met exactly by a line.
    for (std::size_t t1 = 0; t1 + 2 <= tmax; ++t1) {
      const double gap = fit(t1, tmax).second;
      bool flat = true;
      // Effective gap t spans slices t and t + 1, hence t < tmax. The small relative term lets
      // data with zero errors pass despite rounding; a NaN value or error counts as not flat.
      for (std::size_t t = t1; t < tmax && flat; ++t)
        flat = std::fabs(f.eff[t] - gap) <= 2 * f.eff_error[t] + 1e-6 * std::fabs(gap);
      if (flat) {
        f.t1 = t1;
        f.plateau = true;
        break;
      }
    }
    if (!f.plateau) {
      // Cannot wrap: tmax >= 2 was checked above.
      f.t1 = tmax - 2;
      f.note =
          "no plateau of the effective gap: fitted over the last three slices with signal; "
          "a longer window or more bins would help";
    }
  }
  const auto [a, gap] = fit(f.t1, f.t2);
  f.log_amplitude = a;
  f.gap = gap;
  // The refit of each replicate supplies just the error; the gap itself comes from the full means
  // above. If a replicate has a mean that is not positive inside the window, its gap is NaN and so
  // is the error, while the gap stays finite.
  const Resampled r = resample_series(
      with_f(series),
      [&](std::span<const double> m) {
        std::vector<double> c(nt);
        for (std::size_t t = 0; t < nt; ++t) c[t] = c_of(m, t);
        return line_fit(c, w, dtau, f.t1, f.t2).second;
      },
      block);
  f.gap_error = r.error();
  return f;
}

// Problems are collected in the report rather than thrown to the caller by the reads here. An
// unusable parameter or weight file ends the report early; a missing or unusable window file costs
// just its own gap.
GapReport gap_report(const fs::path& rundir, std::size_t skip,
                     std::optional<std::pair<double, double>> window) {
  GapReport rep;
  std::error_code ec;
  const fs::path pp = rundir / paramc_file;
  if (!fs::is_regular_file(pp, ec)) {
    rep.errors.push_back("no paramC_sets in " + rundir.string() + ": the window length is unknown");
    return rep;
  }
  RunParameters par;
  try {
    par = read_parameters(pp, pp.string());
  } catch (const std::exception& e) {
    rep.errors.push_back(e.what());
    return rep;
  }
  rep.ntdm = static_cast<int>(par.ntdm);
  rep.dtau = par.beta / static_cast<double>(par.ltrot);
  // The window includes tau = 0, so it has one slice more than ntdm.
  const std::size_t nt = static_cast<std::size_t>(par.ntdm) + 1;
  struct Read {
    LabelledFile f;
    std::size_t lq = 0, bins = 0;
  };
  // An absent file is a note, as the run may not have measured it; a file that cannot be read or
  // is too short is an error. Both return nullopt, and the caller goes on with the other file.
  auto read = [&](const char* name) -> std::optional<Read> {
    const fs::path p = rundir / name;
    if (!fs::is_regular_file(p, ec)) {
      rep.notes.push_back(std::string("no ") + name + " (written with ltau = 1)");
      return std::nullopt;
    }
    Read r;
    try {
      r.f = read_labelled_file(p, p.string(), ResultKind::tau_window, 4);
    } catch (const std::exception& e) {
      rep.errors.push_back(e.what());
      return std::nullopt;
    }
    const auto period = label_period(r.f);
    r.lq = period ? *period : r.f.labels.size();
    // The lattice size from the parameters overrules the period found in the labels when the two
    // disagree.
    if (par.nlx * par.nly > 0 && r.lq != static_cast<std::size_t>(par.nlx * par.nly))
      r.lq = static_cast<std::size_t>(par.nlx * par.nly);
    // Both integer divisions round down, so an unfinished last bin is ignored. With 9 momenta and
    // 11 slices a bin takes 99 labels, and 250 complete labels give 2 bins.
    const std::size_t complete = r.f.values.size() / 4;
    r.bins = r.lq ? complete / (r.lq * nt) : 0;
    // This also rejects a file without a complete bin when skip is 0, and guarantees bins - skip
    // >= 1 for the subtractions further down.
    if (r.bins <= skip) {
      rep.errors.push_back(std::string(name) + ": " + std::to_string(r.bins) +
                           " complete bins, none left after --skip " + std::to_string(skip));
      return std::nullopt;
    }
    return r;
  };
  // series[t][bin] of a combination of the four pairs at grid point k.
  auto series_of = [&](const Read& r, std::size_t k, const std::array<double, 4>& coef) {
    // The file runs over bins, then slices, then momenta, then the four pairs. With 11 slices and
    // 9 momenta, bin 1, slice 2, momentum 4 starts at ((11 + 2) * 9 + 4) * 4 = 484. The real part
    // alone enters the sum.
    std::vector<std::vector<double>> s(nt);
    for (std::size_t b = skip; b < r.bins; ++b)
      for (std::size_t t = 0; t < nt; ++t) {
        double v = 0;
        for (std::size_t c = 0; c < 4; ++c)
          v += coef[c] * r.f.values[((b * nt + t) * r.lq + k) * 4 + c].real();
        s[t].push_back(v);
      }
    return s;
  };
  // A reweighted run: the bin means of Re f over the time-displaced samples.
  std::vector<double> weights;
  // The presence of this file decides whether the run is treated as reweighted. If it cannot be
  // read the report stops, since unweighted gaps would be averages of something else.
  const bool reweighted = fs::is_regular_file(rundir / "reweight_tau", ec);
  if (reweighted) {
    try {
      const WeightFile w = read_weight_file(rundir / "reweight_tau", (rundir / "reweight_tau").string());
      for (std::size_t b = skip; b < w.values.size(); ++b) weights.push_back(w.values[b].real());
    } catch (const std::exception& e) {
      rep.errors.push_back(e.what());
      return rep;
    }
  }
  // The weights paired with the first bins of a window file; an error when they do not cover them.
  auto weights_for = [&](const Read& r, const char* name) -> std::optional<std::vector<double>> {
    // An empty vector tells fit_gap to take plain means; nullopt is kept for failure.
    if (!reweighted) return std::vector<double>{};
    if (weights.size() < r.bins - skip) {
      rep.errors.push_back((rundir / "reweight_tau").string() + " holds " +
                           std::to_string(weights.size() + skip) + " bins of f, " + name + " " +
                           std::to_string(r.bins) + ": the reweighted gaps need f for every bin");
      return std::nullopt;
    }
    if (weights.size() > r.bins - skip)
      rep.notes.push_back((rundir / "reweight_tau").string() + " holds " +
                          std::to_string(weights.size() + skip) + " bins, " + name + " " +
                          std::to_string(r.bins) + ": the first are used");
    return std::vector<double>(weights.begin(), weights.begin() + static_cast<long>(r.bins - skip));
  };
  auto gt = read("gtau_all");
  std::optional<std::vector<double>> gw;
  // Without matching weights the file is dropped here, and the spin gap below is still attempted.
  if (gt && !(gw = weights_for(*gt, "gtau_all"))) gt.reset();
  if (gt) {
    rep.lq = gt->lq;
    rep.bins = gt->bins - skip;
    for (std::size_t k = 0; k < gt->lq; ++k) {
      MomentumGap m;
      m.k = gt->f.labels[k];
      m.fraction = fractional(m.k);
      // Brings each fraction into [0, 1): -1/3 becomes 2/3, so K is recognised from any equivalent
      // momentum. The 1e-9 sends 0.9999999999 to about 0 rather than leaving it near 1.
      for (double& x : m.fraction) x -= std::floor(x + 1e-9);
      // The trace over the orbitals: every empty level at k with weight one.
      m.fit = fit_gap(series_of(*gt, k, {1, 0, 0, 1}), rep.dtau, window, *gw);
      rep.single_particle.push_back(m);
      const bool at_k =
          std::fabs(m.fraction[0] - 2.0 / 3) < 1e-6 && std::fabs(m.fraction[1] - 1.0 / 3) < 1e-6;
      if (at_k) rep.dirac = k;
      // Momenta without a finite gap are passed over. The index k serves for single_particle as
      // well, because each pass of the loop adds one entry.
      if (std::isfinite(m.fit.gap) &&
          (!rep.smallest || m.fit.gap < rep.single_particle[*rep.smallest].fit.gap))
        rep.smallest = k;
    }
  }
  auto sp = read("spintau_all");
  std::optional<std::vector<double>> sw;
  if (sp && (sw = weights_for(*sp, "spintau_all"))) {
    // Size and bins come from the spin file just when the single-particle file gave none.
    if (!rep.lq) rep.lq = sp->lq, rep.bins = sp->bins - skip;
    // Q = 0 opens every block; the sublattice signs (+1, -1) of the orbitals.
    rep.spin = fit_gap(series_of(*sp, 0, {1, -1, -1, 1}), rep.dtau, window, *sw);
  }
  rep.reweighted = reweighted;
  return rep;
}

namespace {

std::string window_text(const GapFit& f) {
  return g(static_cast<double>(f.t1) * f.dtau, 4) + " .. " +
         g(static_cast<double>(f.t2) * f.dtau, 4) +
         (f.window_chosen ? (f.plateau ? " (chosen: plateau)" : " (chosen: no plateau)")
                          : " (given)");
}

std::string fit_lines(const GapFit& f) {
  std::string o = "    tau      C(tau)                 effective gap\n";
  // The last slice has no successor and thus no effective gap. The star marks slices t1 to t2,
  // both included.
  for (std::size_t t = 0; t < f.tau.size(); ++t)
    o += "    " + detail::pad(g(f.tau[t], 4), 8) + " " +
         detail::pad(fmt_value_error(f.c[t], f.c_error[t]), 22) +
         (t < f.eff.size() ? fmt_value_error(f.eff[t], f.eff_error[t]) : std::string()) +
         (t >= f.t1 && t <= f.t2 ? "   *" : "") + "\n";
  return o;
}

}  // namespace

std::string gap_text(const GapReport& r) {
  std::string o = "Gaps from the time-displaced windows: " + std::to_string(r.bins) + " bins, " +
                  std::to_string(r.ntdm + 1) + " slices of dtau = " + g(r.dtau) +
                  " (fit ln C = a - gap tau; window in units of tau, * in the tables; jackknife "
                  "errors)\n";
  if (r.reweighted)
    o += "Reweighted run: C(tau) = sum(f C)/sum(f) with the bins of f of reweight_tau\n";
  if (!r.single_particle.empty()) {
    o += "Single-particle gap from Re tr G(k, tau) (gtau_all), per grid momentum (k in units of "
         "b1, b2):\n";
    o += "  k               gap                  window\n";
    for (std::size_t i = 0; i < r.single_particle.size(); ++i) {
      const auto& m = r.single_particle[i];
      // Comparing an optional with an index is false when the optional is empty, so no row is
      // marked if no gap was finite or K is not on the grid.
      o += "  " + detail::pad("(" + g(m.fraction[0], 4) + ", " + g(m.fraction[1], 4) + ")", 15) +
           " " + detail::pad(fmt_value_error(m.fit.gap, m.fit.gap_error), 20) + " " +
           window_text(m.fit) + (r.smallest == i ? "   smallest" : "") +
           (r.dirac == i ? "   K (Dirac point)" : "") + "\n";
    }
    if (r.smallest) {
      // The slice-by-slice table is printed for this momentum alone; the others have their line in
      // the list above.
      const auto& m = r.single_particle[*r.smallest];
      o += "Smallest single-particle gap: " + fmt_value_error(m.fit.gap, m.fit.gap_error) +
           " at k = (" + g(m.fraction[0], 4) + ", " + g(m.fraction[1], 4) + ")\n" +
           fit_lines(m.fit);
      if (!m.fit.note.empty()) o += "  Note: " + m.fit.note + "\n";
    }
    if (r.dirac)
      o += "At the Dirac point K: " +
           fmt_value_error(r.single_particle[*r.dirac].fit.gap,
                           r.single_particle[*r.dirac].fit.gap_error) +
           "\n";
  }
  if (r.spin) {
    o += "Spin gap at Q = 0 from spintau_all, (1,1) - (1,2) - (2,1) + (2,2): " +
         fmt_value_error(r.spin->gap, r.spin->gap_error) + ", window " + window_text(*r.spin) +
         "\n" + fit_lines(*r.spin);
    if (!r.spin->note.empty()) o += "  Note: " + r.spin->note + "\n";
  }
  for (const auto& n : r.notes) o += "Note: " + n + "\n";
  for (const auto& e : r.errors) o += "Error: " + e + "\n";
  return o;
}

XYPlot gap_plot(const GapFit& f, const std::string& title) {
  XYPlot p;
  p.title = title;
  p.xlabel = "tau";
  p.ylabel = "ln C(tau)";
  PlotSeries data{"ln C", {}, {}, {}, true, false};
  // Slices with C <= 0 cannot be drawn on a logarithmic scale and are left out. C = 0.05 with
  // error 0.005 gets an error bar of 0.1 in ln C.
  for (std::size_t t = 0; t < f.tau.size(); ++t)
    if (f.c[t] > 0) {
      data.x.push_back(f.tau[t]);
      data.y.push_back(std::log(f.c[t]));
      data.err.push_back(f.c_error[t] / f.c[t]);
    }
  p.series.push_back(data);
  if (std::isfinite(f.gap)) {
    PlotSeries line{"fit", {}, {}, {}, false, true, true};
    // Two points suffice for a straight line, and ending it at t1 and t2 shows the window that was
    // fitted.
    for (std::size_t t : {f.t1, f.t2}) {
      line.x.push_back(static_cast<double>(t) * f.dtau);
      line.y.push_back(f.log_amplitude - f.gap * static_cast<double>(t) * f.dtau);
    }
    p.series.push_back(line);
    p.caption.push_back("gap = " + fmt_value_error(f.gap, f.gap_error) +
                        ", window tau = " + window_text(f));
  }
  if (!f.note.empty()) p.caption.push_back(f.note);
  return p;
}

}  // namespace pqmc::analysis
