// The renderings of a report: the text table, the JSON summary and the data of the pictures.
#include "analysis/render.hpp"

#include <algorithm>
#include <limits>
#include <cmath>
#include <ostream>
#include <sstream>

#include "analysis/format.hpp"

namespace pqmc::analysis {

using detail::fmt;
using detail::g;
using detail::pad;

namespace {

// Pair c of a labelled file with ncomp = n^2 values per label: (a, b), first index outer.
std::string pair_name(int c, int ncomp) {
  // Finds the smallest n with n * n >= ncomp. For ncomp = 9, n is 3, and c = 5 becomes (2,3): 5 /
  // 3 + 1 = 2 and 5 % 3 + 1 = 3.
  int n = 1;
  while (n * n < ncomp) ++n;
  return "(" + std::to_string(c / n + 1) + "," + std::to_string(c % n + 1) + ")";
}

// The switch has no default, so a compiler that checks switches over enumerations can point out a
// state added later. The final return covers values outside the enumeration.
std::string status_text(Convergence c) {
  switch (c) {
    case Convergence::no_error:
      return "-";
    case Convergence::constant:
      return "constant";
    case Convergence::unchecked:
      return "unchecked";
    case Convergence::converged:
      return "ok";
    case Convergence::uncertain:
      return "uncertain";
    case Convergence::not_converged:
      return "NOT CONVERGED";
  }
  return "?";
}

// A heavy-tailed observable gets no rebinning verdict: its error bar is not to be trusted however
// the rebinning looks.
std::string verdict_text(Convergence c, bool heavy_tail) {
  return heavy_tail ? "HEAVY TAIL" : status_text(c);
}
// Same precedence as verdict_text, so the table and the JSON agree on which results carry no
// rebinning verdict.
std::string_view verdict_json(Convergence c, bool heavy_tail) {
  return heavy_tail ? "heavy_tail" : to_string(c);
}

std::string tau_text(const RebinAnalysis& a) {
  // A tau_int that is not finite was not determined and shows as a dash, not as a number with an
  // error.
  if (!std::isfinite(a.tau_int)) return "-";
  return fmt_value_error(a.tau_int, a.tau_uncertainty);
}

std::string err_text(double e) { return std::isfinite(e) ? fmt("%.2e", e) : "-"; }
std::string pct_text(const RebinAnalysis& a) {
  // The negated comparison rejects a NaN error as well as zero, so the division below is always by
  // a positive number. An error of 0.02 with uncertainty 0.003 gives 15%.
  if (!std::isfinite(a.error_uncertainty) || !(a.error > 0)) return "-";
  return fmt("%.0f%%", 100 * a.error_uncertainty / a.error);
}

// --- text ---

void text_header(std::ostream& o, const Report& r) {
  const auto& P = r.params;
  o << "pqmc-analyze: run directory " << r.options.rundir.string() << "\n";
  // lq = 0 stands for an unknown lattice, which prints no line. The number of cells can be known
  // while the shape is not, so the two are tested separately.
  if (r.lq > 0) {
    o << "lattice: " << r.lq << " cells";
    if (r.shape) o << " (" << r.shape->nlx << " x " << r.shape->nly << ")";
    o << ", from " << r.lattice_source << "\n";
  }
  if (P)
    o << "parameters: Theta = " << g(P->beta) << ", ltrot = " << P->ltrot << ", t = " << g(P->rt1)
      << ", U = " << g(P->rhub1) << " -> " << g(P->rhub2) << ", J = " << g(P->rj)
      << ", N = " << P->n_sun << ", ne = " << P->ne << ", nbin = " << P->nbin
      << ", nsweep = " << P->nsweep << ", ltau = " << P->ltau << "\n";
  o << "bins: " << r.bins_equal_time << " equal-time";
  if (r.bins_time_displaced > 0) o << ", " << r.bins_time_displaced << " time-displaced";
  o << "; " << r.options.skip << " warm-up bins skipped, " << r.used_equal_time << " used";
  if (r.bins_time_displaced > 0) o << " (" << r.used_time_displaced << " time-displaced)";
  o << "\n";
  // A reweighted run: every estimate below is sum(f O)/sum(f), with jackknife errors.
  for (const auto* s : {&r.sign, &r.sign_tau}) {
    // s points to an optional: the first dereference gives the optional, the second its value. A
    // run without reweighting has neither and prints nothing here.
    if (!*s) continue;
    const SignResult& x = **s;
    o << "mean sign <f> (" << x.file << "): Re " << fmt_value_error(x.re.mean, x.re.rebin.error)
      << ", Im " << fmt_value_error(x.im.mean, x.im.rebin.error) << "; the "
      << (x.file == "reweight" ? "equal-time" : "time-displaced")
      << " estimates are sum(f O)/sum(f) over the bins, jackknife errors"
      << (x.problem ? "; SIGN PROBLEM" : "") << "\n";
  }
}

// For N != 2 the tables are printed twice: the N-flavour quantities first, then the two-flavour
// particle-hole pair estimators in a section of their own (pairs = true).
bool shown_in(const Report& r, const std::string& name, bool pairs) {
  // With two flavours the first pass shows every name and the pair pass none. Otherwise each name
  // belongs to exactly one of the two passes, so nothing is printed twice or lost.
  if (flavours(r) == 2) return !pairs;
  return two_flavour_pair(name) == pairs;
}

void text_scalars(std::ostream& o, const Report& r, bool pairs = false) {
  o << "\n" << (pairs ? "Scalar pair estimators" : "Scalar observables") << "\n"
       "  mean(error) and 'rebinned': error from the largest bin size that leaves >= 8 bins,\n"
       "  '+-': uncertainty of that error, tau_int in bins (0: independent bins);\n"
       "  std.err and jackknife assume independent bins.\n";
  // The widths here must match those of the rows below. pad adds one blank to a text that is too
  // long, so a long entry shifts its row but does not run into the next column.
  o << "  " << pad("file", 15) << pad("bins", 7, true) << "  " << pad("mean(error)", 24)
    << pad("std.err", 10) << pad("jackknife", 10) << pad("rebinned", 10) << pad("+-", 5, true)
    << pad("tau_int", 11, true) << "  rebinning\n";
  for (const auto& s : r.scalars) {
    if (!shown_in(r, s.name, pairs)) continue;
    const auto& m = s.summary;
    // The number in brackets is the rebinned error, not the plain standard error, which has a
    // column of its own.
    o << "  " << pad(s.name, 15) << pad(std::to_string(m.bins), 7, true) << "  "
      << pad(fmt_value_error(m.mean, m.rebin.error), 24) << pad(err_text(m.std_error), 10)
      << pad(err_text(m.jackknife), 10) << pad(err_text(m.rebin.error), 10)
      << pad(pct_text(m.rebin), 5, true) << pad(tau_text(m.rebin), 11, true) << "  "
      << verdict_text(m.rebin.status, s.heavy_tail) << "\n";
  }
}

// Error against bin size, relative to bin size 1: a plateau means the error has converged.
void text_rebinning(std::ostream& o, const Report& r, bool pairs = false) {
  // The maximum runs over all scalars, also those that this pass does not show, so both passes
  // have the same columns.
  std::size_t levels = 0;
  for (const auto& s : r.scalars) levels = std::max(levels, s.summary.rebin.levels.size());
  // With bin size 1 alone there is nothing to compare, and the whole table is left out.
  if (levels <= 1) return;
  o << "\nRebinning: error at bin size b divided by the error at b = 1 (a plateau means "
       "converged)\n  "
    << pad("b =", 15);
  // The headings are 1, 2, 4, 8 and so on, so level i of each series has to be the one with bin
  // size 2^i.
  for (std::size_t i = 0; i < levels; ++i) o << pad(std::to_string(std::size_t{1} << i), 7, true);
  o << "\n";
  for (const auto& s : r.scalars) {
    if (!shown_in(r, s.name, pairs)) continue;
    const auto& lv = s.summary.rebin.levels;
    o << "  " << pad(s.name, 15);
    // lv[0] is read only inside the loop, so a series without levels gives a row with just its
    // name. An error of zero at bin size 1 prints a dash instead of dividing by it. A series with
    // fewer levels simply ends its row early.
    for (const auto& l : lv)
      o << pad(lv[0].error > 0 ? fmt("%.2f", l.error / lv[0].error) : "-", 7, true);
    o << "\n";
  }
}

void text_derived(std::ostream& o, const Report& r, bool pairs = false) {
  o << "\n" << (pairs ? "Derived pair estimators" : "Derived") << " (jackknife over the bins; 'rebinned': jackknife over blocks of the largest "
       "bin size)\n";
  o << "  " << pad("name", 15) << pad("value(error)", 24) << pad("bias-corr.", 14)
    << pad("jackknife", 10) << pad("rebinned", 10) << pad("tau_int", 11, true) << "  "
    << pad("rebinning", 14) << "formula\n";
  // The value is shown with the error of the largest bin size; the jackknife over single bins
  // stands in its own column for comparison.
  for (const auto& d : r.derived)
    if (shown_in(r, d.name, pairs))
    o << "  " << pad(d.name, 15) << pad(fmt_value_error(d.jackknife.value, d.rebin.error), 24)
      << pad(g(d.jackknife.bias_corrected, 6), 14) << pad(err_text(d.jackknife.error), 10)
      << pad(err_text(d.rebin.error), 10) << pad(tau_text(d.rebin), 11, true) << "  "
      << pad(verdict_text(d.rebin.status, d.heavy_tail), 14) << d.formula << "\n";
}

// One table per labelled file: mean and rebinned error per momentum or displacement and pair.
void text_labelled(std::ostream& o, const LabelledResult& l) {
  // The heading takes its number of bins from the first series and gives 0 when there is none.
  const std::size_t used = l.re.empty() ? 0 : l.re[0].bins;
  // Grid and time-displaced files are labelled by momenta; only real-space files have integer
  // displacements. These are held as floating-point labels and are rounded for printing.
  const bool momenta = l.kind != ResultKind::realspace;
  o << "\n"
    << l.name << ": " << used << " bins, " << l.lq << (momenta ? " momenta" : " displacements")
    << (l.ncomp > 1 ? " x 4 orbital pairs" : " (orbital pair (1,1))") << "; mean(rebinned error)\n";
  o << "  "
    << (momenta ? pad("kx", 13) + pad("ky", 13) : pad("ix", 5, true) + pad("iy", 5, true) + "  ")
    << (l.ncomp > 1 ? pad("pair", 7) : "") << pad("Re", 26) << "Im\n";
  for (std::size_t p = 0; p < l.lq; ++p)
    for (int c = 0; c < l.ncomp; ++c) {
      // The series are stored with the point as outer index and the component as inner one: with
      // ncomp = 4, point 2 and component 1 are at 2 * 4 + 1 = 9. point_json relies on the same
      // layout.
      const std::size_t i = p * static_cast<std::size_t>(l.ncomp) + static_cast<std::size_t>(c);
      if (momenta)
        o << "  " << pad(g(l.labels[p][0], 6), 13) << pad(g(l.labels[p][1], 6), 13);
      else
        o << "  " << pad(std::to_string(std::lround(l.labels[p][0])), 5, true)
          << pad(std::to_string(std::lround(l.labels[p][1])), 5, true) << "  ";
      if (l.ncomp > 1) o << pad(pair_name(c, l.ncomp), 7);
      o << pad(fmt_value_error(l.re[i].mean, l.re[i].rebin.error), 26)
        << fmt_value_error(l.im[i].mean, l.im[i].rebin.error) << "\n";
    }
}

std::string alpha_text(const HillEstimate& h) {
  // A dash means that there is no estimate, while inf is a valid estimate without a finite
  // exponent. An ordinary one reads like 2.5+-0.3 (40), the last number being the points used.
  if (!h.valid()) return "-";
  if (!std::isfinite(h.alpha)) return "inf";
  return g(h.alpha, 3) + "+-" + g(h.error, 2) + " (" + std::to_string(h.k) + ")";
}

// The tail diagnosis of the per-sample trace, and the largest outliers against the overlap.
void text_tails(std::ostream& o, const Report& r, bool pairs = false) {
  const std::vector<TailResult>& tails = pairs ? r.pair_tails : r.tails;
  std::size_t n = 0;
  // The heading gives one number of samples for the table, the largest among its quantities.
  for (const auto& t : tails) n = std::max(n, t.n);
  // The minimum keeps the unsigned subtraction from wrapping: skipping 50 bins of a trace with 20
  // leaves 0 bins, not a huge number.
  const std::size_t used_bins = r.trace_bins - std::min(r.options.skip, r.trace_bins);
  o << "\n" << (pairs ? "Per-sample tails of the pair estimators" : "Per-sample tails")
    << " (file samples: " << n << " samples of " << used_bins << " bins"
    << (used_bins < r.trace_bins ? " after the " + std::to_string(r.trace_bins - used_bins) +
                                       " warm-up bins"
                                 : std::string())
    << "; alpha: Hill exponent +- error (points used) of P(|O - median| > x) ~ x^-alpha\n"
       "  over the round(sqrt(m)) largest of the m deviations on that side, at least 10, at most\n"
       "  m/4; 'infinite variance' when alpha - error < 2 for either tail)\n";
  if (!pairs)
    o << "  R_...: the ratio's per-sample pseudo-values R - (S(dq) - (1 - R) S(0))/<S(0)>, whose mean is R\n";
  o << "  " << pad("quantity", 11) << pad("mean", 14) << pad("median", 14) << pad("MAD", 11)
    << pad(">10 MAD", 8, true) << "  " << pad("alpha lower", 20) << pad("alpha upper", 20)
    << "verdict\n";
  for (const auto& t : tails) {
    // Constant is tested before infinite variance, so a quantity that does not vary never gets a
    // tail verdict in this column.
    o << "  " << pad(t.name, 11) << pad(g(t.mean, 7), 14) << pad(g(t.median, 7), 14)
      << pad(g(t.mad, 3), 11) << pad(std::to_string(t.beyond), 8, true) << "  "
      << pad(alpha_text(t.lower), 20) << pad(alpha_text(t.upper), 20)
      << (t.constant ? "constant" : t.infinite_variance ? "INFINITE VARIANCE" : "ok") << "\n";
  }
  for (const auto& t : tails) {
    if (!t.infinite_variance) continue;
    // Without a trusted interval the line gives the reason in place of the limits. The naive error
    // is named in both cases, but only as unreliable.
    if (!t.interval.trusted) {
      o << "  " << t.name << " = " << g(t.mean, 7)
        << ", no trustworthy 68 % interval (subsampling of the studentised mean, blocks of "
        << t.interval.block << " samples: " << t.interval.reason << "); naive error "
        << g(t.naive_error, 3) << " unreliable: no error bar for this quantity\n";
      continue;
    }
    o << "  " << t.name << " = " << g(t.mean, 7) << ", 68 % interval [" << g(t.interval.lo, 7)
      << ", " << g(t.interval.hi, 7) << "] (subsampling of the studentised mean, blocks of "
      << t.interval.block << " samples; the summary of this quantity); naive error "
      << g(t.naive_error, 3) << " unreliable\n";
  }
  // A second loop, so that the interval lines of all flagged quantities stay together ahead of the
  // longer outlier tables.
  for (const auto& t : tails) {
    if (!t.infinite_variance || t.top.empty()) continue;
    o << "\n  " << t.name << ": largest outliers and the overlap of their configuration (rank 1 = "
      << "the smallest log|det| of the " << t.n << " samples)\n";
    o << "    " << pad("sample", 9, true) << "  " << pad("value", 16) << pad("log|det|", 14)
      << pad("rank", 8, true) << "\n";
    // The index counts from 0 and is printed from 1, as in the JSON.
    for (const auto& x : t.top)
      o << "    " << pad(std::to_string(x.index + 1), 9, true) << "  " << pad(g(x.value, 7), 16)
        << pad(g(x.logdet, 5), 14) << pad(std::to_string(x.logdet_rank), 8, true) << "\n";
    o << "    mean rank / samples: " << g(t.outlier_logdet_quantile, 3)
      << " (0.5 if unrelated to the overlap)\n";
  }
}

// --brief: one line per quantity whose tail is flagged, the detailed tables left to --tails.
void text_tails_brief(std::ostream& o, const Report& r) {
  bool any = false;
  for (const auto& t : r.tails) {
    if (!t.infinite_variance) continue;
    // The heading waits for the first flagged quantity, so a run without any prints nothing at
    // all.
    if (!any) o << "\nFlagged per-sample tails (details: --tails, or without --brief)\n";
    any = true;
    o << "  " << pad(t.name, 11) << "INFINITE VARIANCE, alpha lower " << alpha_text(t.lower)
      << ", upper " << alpha_text(t.upper) << "; mean " << g(t.mean, 7);
    if (t.interval.trusted)
      o << ", 68 % interval [" << g(t.interval.lo, 7) << ", " << g(t.interval.hi, 7) << "]";
    else
      o << ", no trustworthy interval";
    o << "\n";
  }
}

// The angle of the Kekule order parameter psi of the trace.
void text_kekule(std::ostream& o, const KekuleAngle& k) {
  o << "\nKekule angle (psi = (1/lq) sum_R sum_f w^(f-1) e^{iK.R} A_f,R of every sample, " << k.n
    << " samples; theta = arg psi:\n  columnar at theta = 0, +-120 degrees (cos 3 theta > 0), "
       "plaquette at +-60, 180 (cos 3 theta < 0))\n";
  o << "  <|psi|^3 cos 3 theta>/<|psi|^3> = " << fmt_value_error(k.c3, k.c3_error)
    << " (jackknife over " << k.blocks << " bins): " << k.pattern << "; <|psi|> = " << g(k.mean_abs, 4)
    << "\n";
  // Bars are scaled to the fullest bin, which gets 40 marks: 30 samples against a maximum of 60
  // give 20.
  double hmax = 0;
  for (double h : k.hist) hmax = std::max(hmax, h);
  const double bw = 360.0 / KekuleAngle::nhist;
  for (std::size_t i = 0; i < KekuleAngle::nhist; ++i) {
    const double lo = -180 + bw * static_cast<double>(i);
    // Negative weighted counts are clipped before the conversion to an unsigned length, where they
    // would become enormous. Without a positive bin the bars are empty and nothing is divided by
    // hmax.
    const auto bar = hmax > 0 ? static_cast<std::size_t>(std::lround(40 * std::max(0.0, k.hist[i]) / hmax)) : 0;
    o << "  " << pad(fmt("%.0f", lo), 5, true) << " .." << pad(fmt("%.0f", lo + bw), 5, true) << "  "
      << pad(g(k.hist[i], 6), 9, true) << "  " << std::string(bar, '#') << "\n";
  }
}

// Each section appears only when it has entries, with errors first, then warnings, then notes.
void text_messages(std::ostream& o, const Report& r) {
  if (!r.errors.empty()) {
    o << "\nErrors\n";
    for (const auto& e : r.errors) o << "  " << e << "\n";
  }
  if (!r.warnings.empty()) {
    o << "\nWarnings\n";
    for (const auto& w : r.warnings) o << "  WARNING: " << w << "\n";
  }
  if (!r.notes.empty()) {
    o << "\nNotes\n";
    for (const auto& n : r.notes) o << "  " << n << "\n";
  }
}

// --- JSON ---

// Adds the estimate of one series to an object.
void add_estimate(Json& j, const SeriesSummary& s, bool with_levels, bool heavy_tail = false) {
  j.set("mean", s.mean);
  j.set("std_error", s.std_error);
  j.set("jackknife", s.jackknife);
  // This is the rebinned error, the one shown in brackets in the text; std_error and jackknife
  // above take the bins as independent.
  j.set("error", s.rebin.error);
  j.set("error_uncertainty", s.rebin.error_uncertainty);
  j.set("tau_int", s.rebin.tau_int);
  j.set("tau_int_uncertainty", s.rebin.tau_uncertainty);
  j.set("convergence", verdict_json(s.rebin.status, heavy_tail));
  // The p-value compares bin sizes, so with a single level it is null. Both branches are Json so
  // that the conditional has one type.
  j.set("convergence_p_value", s.rebin.levels.size() > 1 ? Json(s.rebin.p_value) : Json());
  // The levels are written for the scalar files only; the other callers leave them out.
  if (with_levels) {
    Json lv = Json::array();
    for (const auto& l : s.rebin.levels) {
      Json e = Json::object();
      e.set("bin_size", l.bin_size);
      e.set("bins", l.bins);
      e.set("error", l.error);
      e.set("error_uncertainty", l.error_uncertainty);
      e.set("tau_int", l.tau_int);
      e.set("tau_int_uncertainty", l.tau_uncertainty);
      lv.push(std::move(e));
    }
    j.set("rebinning", std::move(lv));
  }
}

// The mean sign of a reweighted run (null for a run without reweighting).
Json sign_json(const std::optional<SignResult>& s) {
  // An explicit null keeps the key in the document, so that a reader can tell a run without
  // reweighting from a missing entry.
  if (!s) return Json(nullptr);
  Json j = Json::object();
  j.set("file", s->file);
  j.set("bins", s->re.bins);
  Json re = Json::object(), im = Json::object();
  add_estimate(re, s->re, false);
  add_estimate(im, s->im, false);
  j.set("re", std::move(re));
  j.set("im", std::move(im));
  j.set("sign_problem", s->problem);
  // The factor is 1/<f>^2: a mean sign of 0.5 costs a factor 4. A mean that is zero, negative or
  // NaN fails the test and gives null.
  j.set("cost_factor", s->re.mean > 0 ? Json(1 / (s->re.mean * s->re.mean)) : Json());
  return j;
}

Json estimate_json(const SeriesSummary& s) {
  Json j = Json::object();
  add_estimate(j, s, false);
  return j;
}

// Every parameter of the table, in file order.
Json parameters_json(const std::optional<RunParameters>& params) {
  if (!params) return Json(nullptr);
  Json q = Json::object();
  // Json keeps members in insertion order, so the order of param_table is the order in the output.
  for (const ParamSpec& s : param_table) q.set(s.name, parameter_value(*params, s.name));
  return q;
}

Json lattice_json(const Report& r) {
  Json lat = Json::object();
  lat.set("lq", r.lq);
  // The shape may be unknown although lq is set, and then both extents are null.
  lat.set("nlx", r.shape ? Json(r.shape->nlx) : Json());
  lat.set("nly", r.shape ? Json(r.shape->nly) : Json());
  lat.set("source", r.lattice_source);
  return lat;
}

Json bins_json(const Report& r) {
  Json bins = Json::object();
  Json et = Json::object();
  et.set("common", r.bins_equal_time);
  et.set("used", r.used_equal_time);
  bins.set("equal_time", std::move(et));
  Json td = Json::object();
  td.set("common", r.bins_time_displaced);
  td.set("used", r.used_time_displaced);
  bins.set("time_displaced", std::move(td));
  return bins;
}

Json scalars_json(const Report& r) {
  Json sc = Json::array();
  for (const auto& s : r.scalars) {
    Json e = Json::object();
    e.set("file", s.name);
    e.set("bins_in_file", s.bins_in_file);
    e.set("bins", s.summary.bins);
    add_estimate(e, s.summary, true, s.heavy_tail);
    e.set("heavy_tail", s.heavy_tail);
    // The label follows from the name alone and is written for every N, while the text separates
    // the two kinds only when N is not 2.
    e.set("estimator", two_flavour_pair(s.name) ? "two-flavour pair" : "N-flavour");
    sc.push(std::move(e));
  }
  return sc;
}

Json derived_json(const Report& r) {
  Json dv = Json::array();
  for (const auto& d : r.derived) {
    Json e = Json::object();
    e.set("name", d.name);
    e.set("formula", d.formula);
    // The members are set one by one because the value and its bias correction come from the
    // jackknife result, while the final error and tau_int come from the rebinning; add_estimate
    // takes a single series.
    e.set("bins", d.jackknife.blocks);
    e.set("value", d.jackknife.value);
    e.set("bias_corrected", d.jackknife.bias_corrected);
    e.set("jackknife", d.jackknife.error);
    e.set("error", d.rebin.error);
    e.set("error_uncertainty", d.rebin.error_uncertainty);
    e.set("tau_int", d.rebin.tau_int);
    e.set("tau_int_uncertainty", d.rebin.tau_uncertainty);
    e.set("convergence", verdict_json(d.rebin.status, d.heavy_tail));
    e.set("heavy_tail", d.heavy_tail);
    e.set("estimator", two_flavour_pair(d.name) ? "two-flavour pair" : "N-flavour");
    e.set("convergence_p_value", d.rebin.levels.size() > 1 ? Json(d.rebin.p_value) : Json());
    Json lv = Json::array();
    for (const auto& l : d.rebin.levels) {
      Json x = Json::object();
      x.set("bin_size", l.bin_size);
      x.set("bins", l.bins);
      x.set("error", l.error);
      x.set("tau_int", l.tau_int);
      lv.push(std::move(x));
    }
    e.set("rebinning", std::move(lv));
    dv.push(std::move(e));
  }
  return dv;
}

// One point of a labelled file: its label and the estimates of its one value or four pairs.
Json point_json(const LabelledResult& l, std::size_t p) {
  Json pt = Json::object();
  Json lab = Json::array();
  // The key tells the kind of label: r holds a displacement as integers, k a momentum as it was
  // read.
  if (l.kind == ResultKind::realspace) {
    lab.push(std::lround(l.labels[p][0]));
    lab.push(std::lround(l.labels[p][1]));
    pt.set("r", std::move(lab));
  } else {
    lab.push(l.labels[p][0]);
    lab.push(l.labels[p][1]);
    pt.set("k", std::move(lab));
  }
  // With one component the index of the point is also that of its series, and re and im stand
  // directly in the point. Otherwise they are nested in a list with one entry per component.
  if (l.ncomp == 1) {
    pt.set("re", estimate_json(l.re[p]));
    pt.set("im", estimate_json(l.im[p]));
  } else {
    Json pairs = Json::array();
    for (int c = 0; c < l.ncomp; ++c) {
      const std::size_t i = p * static_cast<std::size_t>(l.ncomp) + static_cast<std::size_t>(c);
      Json pe = Json::object();
      Json ab = Json::array();
      ab.push(c / 2 + 1);
      ab.push(c % 2 + 1);
      pe.set("orbitals", std::move(ab));
      pe.set("re", estimate_json(l.re[i]));
      pe.set("im", estimate_json(l.im[i]));
      pairs.push(std::move(pe));
    }
    pt.set("pairs", std::move(pairs));
  }
  return pt;
}

Json labelled_json(const Report& r, ResultKind kind) {
  Json arr = Json::array();
  for (const auto& l : r.labelled) {
    // json_report calls this once for each kind, so each file lands in the one list that matches
    // its kind. A kind without files gives an empty array.
    if (l.kind != kind) continue;
    Json e = Json::object();
    e.set("file", l.name);
    e.set("bins_in_file", l.bins_in_file);
    e.set("bins", l.re.empty() ? std::size_t{0} : l.re[0].bins);
    e.set("points_per_bin", l.lq);
    Json pts = Json::array();
    for (std::size_t p = 0; p < l.lq; ++p) pts.push(point_json(l, p));
    e.set("points", std::move(pts));
    arr.push(std::move(e));
  }
  return arr;
}

Json hill_json(const HillEstimate& h) {
  // Null means that there is no estimate. A valid estimate with infinite alpha is still an object,
  // in which the writer puts null for alpha alone, so the two cases remain distinct.
  if (!h.valid()) return Json(nullptr);
  Json j = Json::object();
  j.set("alpha", h.alpha);
  j.set("error", h.error);
  j.set("k", h.k);
  j.set("threshold", h.threshold);
  return j;
}

Json tails_json(const Report& r) {
  Json a = Json::array();
  // Pointers to the elements of both lists, the ordinary quantities first. The report is constant
  // here, so the vectors cannot reallocate and leave them dangling.
  std::vector<const TailResult*> all;
  for (const auto& t : r.tails) all.push_back(&t);
  for (const auto& t : r.pair_tails) all.push_back(&t);
  for (const TailResult* tp : all) {
    const TailResult& t = *tp;
    Json e = Json::object();
    e.set("quantity", t.name);
    // Whether the element is a pair estimator is read from its address: it is one if it lies
    // inside the storage of r.pair_tails.
    e.set("pair_estimator", tp >= r.pair_tails.data() && tp < r.pair_tails.data() + r.pair_tails.size());
    e.set("samples", t.n);
    e.set("mean", t.mean);
    e.set("naive_error", t.naive_error);
    e.set("median", t.median);
    e.set("mad", t.mad);
    e.set("beyond_10_mad", t.beyond);
    e.set("constant", t.constant);
    e.set("alpha_lower", hill_json(t.lower));
    e.set("alpha_upper", hill_json(t.upper));
    e.set("alpha_abs", hill_json(t.both));
    e.set("infinite_variance", t.infinite_variance);
    // The interval member exists only for a flagged quantity, so a reader has to test for the key
    // and not just for null.
    if (t.infinite_variance) {
      Json iv = Json::object();
      iv.set("method", "subsampling of the studentised mean");
      iv.set("level", interval_level);
      iv.set("trusted", t.interval.trusted);
      if (t.interval.trusted) {
        iv.set("lo", t.interval.lo);
        iv.set("hi", t.interval.hi);
      } else {
        // The limits are null, not absent, when the interval is not trusted, and the reason is
        // added only in this case.
        iv.set("lo", nullptr);
        iv.set("hi", nullptr);
        iv.set("reason", t.interval.reason);
      }
      iv.set("block", t.interval.block);
      e.set("interval", std::move(iv));
    }
    Json top = Json::array();
    for (const auto& x : t.top) {
      Json q = Json::object();
      q.set("sample", x.index + 1);
      q.set("value", x.value);
      q.set("logdet", x.logdet);
      q.set("logdet_rank", x.logdet_rank);
      top.push(std::move(q));
    }
    e.set("outliers", std::move(top));
    // The same number as the mean rank / samples of the text: about 0.5 when the outliers have
    // nothing to do with the overlap.
    e.set("outlier_logdet_rank_fraction", t.outlier_logdet_quantile);
    a.push(std::move(e));
  }
  return a;
}

Json strings_json(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push(s);
  return a;
}

}  // namespace

std::string text_report(const Report& r) {
  // The report is collected in a string and not written to a stream directly, so the caller
  // decides where it goes.
  std::ostringstream o;
  text_header(o, r);
  if (!r.scalars.empty()) {
    text_scalars(o, r);
    text_rebinning(o, r);
  }
  if (!r.derived.empty()) text_derived(o, r);
  if (!r.tails.empty()) {
    // --brief shortens the tails to one line per flagged quantity unless --tails asks for the
    // tables; without --brief the tables are printed in any case.
    if (r.options.brief && !r.options.tails)
      text_tails_brief(o, r);
    else
      text_tails(o, r);
  }
  if (r.kekule) text_kekule(o, *r.kekule);
  const bool pairs = flavours(r) != 2;
  // For two flavours all labelled files are printed here. Otherwise the pair estimators are held
  // back for the section below, which tests the same name with the opposite sign.
  if (!r.options.brief)
    for (const auto& l : r.labelled)
      if (!pairs || !two_flavour_pair(l.name)) text_labelled(o, l);
  // The second pass repeats the table functions with pairs = true, so that estimators with a
  // different meaning for N other than 2 do not stand among the N-flavour results.
  if (pairs) {
    o << "\n== Two-flavour particle-hole pair estimators (N = " << flavours(r) << ") ==\n"
         "  double, the AFMzz/AFMpm, cdw and spairm files, den/spin/spinpm/onsite_tot and their\n"
         "  real-space and time-displaced partners use the two-flavour form: one flavour's Green\n"
         "  function and its particle-hole partner. They are the SU(2) observables only for N = 2;\n"
         "  for N = " << flavours(r) << " the N-flavour quantities above (ehub, etot, bond*, sunspin,\n"
         "  S_AFM_SUN, S_VBS) are the physics. Their tails and verdicts below are those of these\n"
         "  estimators, not of an SU(N) quantity.\n";
    if (!r.scalars.empty()) {
      text_scalars(o, r, true);
      text_rebinning(o, r, true);
    }
    if (!r.derived.empty()) text_derived(o, r, true);
    if (!r.pair_tails.empty()) text_tails(o, r, true);
    if (!r.options.brief)
      for (const auto& l : r.labelled)
        if (two_flavour_pair(l.name)) text_labelled(o, l);
  }
  // Last, so that problems are at the end of a long report where they are seen first on a
  // terminal.
  text_messages(o, r);
  return o.str();
}

Json json_report(const Report& r) {
  Json j = Json::object();
  j.set("program", "pqmc-analyze");
  j.set("rundir", r.options.rundir.string());
  j.set("skip", r.options.skip);
  j.set("parameters", parameters_json(r.params));
  j.set("lattice", lattice_json(r));
  j.set("bins", bins_json(r));
  j.set("scalars", scalars_json(r));
  j.set("sign", sign_json(r.sign));
  j.set("sign_tau", sign_json(r.sign_tau));
  j.set("derived", derived_json(r));
  // The labelled files are split by kind into three lists, grids, real space and time-displaced,
  // with the same layout of entries.
  j.set("grids", labelled_json(r, ResultKind::grid));
  j.set("realspace", labelled_json(r, ResultKind::realspace));
  j.set("time_displaced", labelled_json(r, ResultKind::tau));
  j.set("tails", tails_json(r));
  if (r.kekule) {
    Json k = Json::object();
    k.set("samples", r.kekule->n);
    k.set("bins", r.kekule->blocks);
    k.set("mean_abs_psi", r.kekule->mean_abs);
    k.set("cos3theta", r.kekule->c3);
    k.set("cos3theta_error", r.kekule->c3_error);
    k.set("pattern", r.kekule->pattern);
    Json h = Json::array();
    for (double x : r.kekule->hist) h.push(x);
    k.set("histogram_15deg_from_minus_180", std::move(h));
    j.set("kekule", std::move(k));
  } else {
    // Without an angle analysis the key is still written, with null.
    j.set("kekule", Json());
  }
  j.set("missing", strings_json(r.missing));
  // This list is filled while the pictures are written, so the report has to be turned into JSON
  // after that for it to be complete.
  j.set("pictures", strings_json(r.pictures));
  j.set("errors", strings_json(r.errors));
  j.set("warnings", strings_json(r.warnings));
  j.set("notes", strings_json(r.notes));
  return j;
}

MomentumMap spin_map(const Report& r) {
  MomentumMap m;
  auto it = std::find_if(r.labelled.begin(), r.labelled.end(),
                         [](const LabelledResult& l) { return l.name == "spin_tot"; });
  // The empty map is the sign for no picture: the caller tests k, which is filled only after this
  // check.
  if (it == r.labelled.end() || !r.shape) return m;
  m.title =
      "spin_tot: Re S(k), mean of " + std::to_string(it->re.empty() ? 0 : it->re[0].bins) + " bins";
  m.quantity = "Re S(k)";
  m.nlx = r.shape->nlx;
  m.nly = r.shape->nly;
  m.k = it->labels;
  // k, value and error are parallel lists, one entry per momentum, so this relies on one series
  // per label.
  for (const auto& s : it->re) {
    m.value.push_back(s.mean);
    m.error.push_back(s.rebin.error);
  }
  return m;
}

MomentumMap dimer_map(const Report& r) {
  MomentumMap m;
  auto it = std::find_if(r.labelled.begin(), r.labelled.end(),
                         [](const LabelledResult& l) { return l.name == "bond_tot"; });
  // The eigenvalue needs the full 3 x 3 matrix of the three bond directions, hence nine components
  // per momentum.
  if (it == r.labelled.end() || !r.shape || it->ncomp != 9) return m;
  double mean[3];
  for (int f = 0; f < 3; ++f) {
    auto s = std::find_if(r.scalars.begin(), r.scalars.end(), [f](const ScalarResult& x) {
      return x.name == "bond" + std::to_string(f + 1);
    });
    // Without the mean of even one bond the connected part cannot be formed. No field of m has
    // been set yet, so the caller gets an empty map.
    if (s == r.scalars.end()) return m;
    mean[f] = s->summary.mean;
  }
  const double lq = static_cast<double>(r.lq);
  m.title = "bond_tot: connected dimer structure factor S_D(k), largest eigenvalue, mean of " +
            std::to_string(it->re.empty() ? 0 : it->re[0].bins) + " bins";
  m.quantity = "S_D(k)";
  m.nlx = r.shape->nlx;
  m.nly = r.shape->nly;
  m.k = it->labels;
  for (std::size_t p = 0; p < it->labels.size(); ++p) {
    const auto q = fractional(it->labels[p]);
    // Components that are whole numbers to within 1e-6 count as zero momentum: (0,0) and (1,0) do,
    // (0.5,0) does not. The tolerance absorbs the rounding of labels read from a file.
    const bool zero = std::abs(q[0] - std::round(q[0])) < 1e-6 && std::abs(q[1] - std::round(q[1])) < 1e-6;
    std::array<std::complex<double>, 9> F;
    // The nine series of point p start at p * 9, so point 2 uses entries 18 to 26.
    for (std::size_t c = 0; c < 9; ++c) F[c] = {it->re[p * 9 + c].mean, it->im[p * 9 + c].mean};
    // A uniform mean bond has a Fourier component only at zero momentum, so the means are passed
    // there alone and the other points get a null pointer.
    m.value.push_back(connected_dimer_eigenvalue(F, zero ? mean : nullptr, lq));
    // No error is estimated for the eigenvalue. NaN marks this and keeps the list as long as that
    // of the values.
    m.error.push_back(std::numeric_limits<double>::quiet_NaN());
  }
  return m;
}

std::vector<Trace> traces(const Report& r) {
  std::vector<Trace> t;
  // Each trace carries its bins together with the mean and rebinned error of the summary, and its
  // label is the same value(error) text as in the scalar table.
  for (const auto& s : r.scalars)
    t.push_back({s.name, s.bins, s.summary.mean, s.summary.rebin.error,
                 fmt_value_error(s.summary.mean, s.summary.rebin.error)});
  return t;
}

}  // namespace pqmc::analysis
