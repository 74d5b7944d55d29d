// The analysis of a run directory: every result file read, matched in bins and estimated.
#include "analysis/report.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <span>
#include <system_error>
#include <utility>

#include "analysis/format.hpp"

namespace pqmc::analysis {

namespace fs = std::filesystem;
using detail::fmt;
using detail::g;
using detail::join;

namespace {

// A result file as read, before the bin counts are matched.
struct Loaded {
  const ResultFile* info = nullptr;
  std::string display;
  ScalarFile scalar;
  WeightFile weight;
  LabelledFile raw;
  BinnedFile binned;
  std::size_t bins = 0;
  bool ok = true;
};

bool labelled(const Loaded& l) {
  return l.info->kind != ResultKind::scalar && l.info->kind != ResultKind::weight;
}

std::string display_name(const Report& r, const std::string& name) {
  return (r.options.rundir / name).string();
}

// Cells nlx * nly of paramC_sets, 0 when unknown.
std::size_t cells_in_parameters(const Report& r) {
  return r.params && r.params->nlx > 0 && r.params->nly > 0
             ? static_cast<std::size_t>(r.params->nlx * r.params->nly)
             : 0;
}

// Run parameters: a cross-check only, the data decide.
void read_run_parameters(Report& r) {
  const fs::path pp = r.options.rundir / "paramC_sets";
  std::error_code ec;
  if (fs::exists(pp, ec)) {
    try {
      r.params = read_parameters(pp, display_name(r, "paramC_sets"));
    } catch (const ParseError& e) {
      r.errors.push_back(std::string(e.what()) + " (parameters not used)");
    }
  } else {
    r.notes.push_back("no paramC_sets in the run directory: lattice and bins from the data alone");
  }
}

// Values no run should write: nan or inf (the file is left out, its estimate would be
// meaningless), and bin values outside what the observable can take (named, kept: they come from
// heavy-tailed or unstable samples). A last line cut short by a stop is not a bin.
void check_values(Report& r, Loaded& l) {
  const bool scalar = l.info->kind == ResultKind::scalar;
  const bool weight = l.info->kind == ResultKind::weight;
  const int cut = scalar ? l.scalar.cut_line : weight ? l.weight.cut_line : l.raw.cut_line;
  if (cut > 0)
    r.notes.push_back(l.display + ", line " + std::to_string(cut) +
                      ": the last line has no line end (a write cut short by a stop) and is left "
                      "out");
  const std::vector<int>& bad = scalar ? l.scalar.nonfinite : weight ? l.weight.nonfinite : l.raw.nonfinite;
  if (!bad.empty()) {
    r.errors.push_back(l.display + ", line " + std::to_string(bad.front()) + ": a value that is " +
                       "not finite (nan or inf)" +
                       (bad.size() > 1 ? ", and " + std::to_string(bad.size() - 1) + " more" : "") +
                       "; file skipped: the run that wrote it was numerically unstable");
    l.ok = false;
    return;
  }
  // Occupations per site: a density of one flavour pair lies in [0, 2], a double occupancy in
  // [0, 1].
  const std::string& name = l.info->name;
  const double hi = name == "density" ? 2.0 : name == "double" ? 1.0 : -1.0;
  if (!scalar || hi < 0) return;
  for (std::size_t k = 0; k < l.scalar.values.size(); ++k) {
    const double v = l.scalar.values[k];
    if (v >= 0 && v <= hi) continue;
    r.warnings.push_back(l.display + ", line " + std::to_string(l.scalar.lines[k]) + ": bin value " +
                         g(v) + " lies outside [0, " + g(hi, 2) + "], the range of a " + name +
                         " per site: a heavy-tailed or unstable sample dominates that bin");
    break;
  }
}

// Every result file present, read into records; the unreadable ones are reported and left out.
// The per-sample trace is read apart: its bins are not matched with the others', so a run
// directory begun by a program without it keeps all of its bins.
std::vector<Loaded> read_result_files(Report& r, std::optional<SampleTable>& trace) {
  std::vector<Loaded> files;
  std::error_code ec;
  for (const ResultFile& info : analysed_result_files()) {
    const fs::path p = r.options.rundir / info.name;
    if (!fs::is_regular_file(p, ec)) {
      if (!info.reweighted_only) r.missing.push_back(info.name);  // a run without sign = 1
      continue;
    }
    if (info.kind == ResultKind::samples) {
      try {
        trace = read_samples_file(p, display_name(r, info.name));
      } catch (const ParseError& e) {
        r.errors.push_back(std::string(e.what()) + "; file skipped");
      }
      r.found.push_back(info.name);
      continue;
    }
    Loaded l;
    l.info = &info;
    l.display = display_name(r, info.name);
    try {
      if (info.kind == ResultKind::scalar) {
        l.scalar = read_scalar_file(p, l.display);
        l.bins = l.scalar.values.size();
      } else if (info.kind == ResultKind::weight) {
        l.weight = read_weight_file(p, l.display);
        l.bins = l.weight.values.size();
      } else {
        l.raw = read_labelled_file(p, l.display, info.kind, info.values);
      }
    } catch (const ParseError& e) {
      r.errors.push_back(std::string(e.what()) + "; file skipped");
      l.ok = false;
    }
    if (l.ok) check_values(r, l);
    r.found.push_back(info.name);
    if (l.ok) files.push_back(std::move(l));
  }
  return files;
}

// Points per bin: where the labels repeat, agreed by the labelled files (the most of them win,
// the others are left out); else nlx * nly of paramC_sets; else the labels of a single bin.
void find_points_per_bin(Report& r, std::vector<Loaded>& files) {
  std::map<std::size_t, std::vector<std::string>> periods;
  std::size_t longest_single = 0;
  for (const auto& l : files) {
    if (!labelled(l)) continue;
    if (auto p = label_period(l.raw))
      periods[*p].push_back(l.info->name);
    else
      longest_single = std::max(longest_single, l.raw.labels.size());
  }
  const std::size_t lq_param = cells_in_parameters(r);
  if (!periods.empty()) {
    auto best = std::max_element(periods.begin(), periods.end(), [](const auto& a, const auto& b) {
      return a.second.size() < b.second.size();
    });
    r.lq = best->first;
    r.lattice_source = "data";
    if (periods.size() > 1) {
      for (auto& l : files) {
        if (!labelled(l)) continue;
        auto p = label_period(l.raw);
        if (p && *p != r.lq) {
          r.errors.push_back(l.display + ": its labels repeat every " + std::to_string(*p) +
                             " points, those of " + join(best->second) + " every " +
                             std::to_string(r.lq) + "; file skipped");
          l.ok = false;
        }
      }
    }
    if (lq_param && lq_param != r.lq)
      r.warnings.push_back("paramC_sets gives nlx x nly = " + std::to_string(r.params->nlx) +
                           " x " + std::to_string(r.params->nly) + " = " +
                           std::to_string(lq_param) + " cells, but the result files hold " +
                           std::to_string(r.lq) +
                           " points per bin; using the files (was paramC_sets changed?)");
  } else if (lq_param) {
    r.lq = lq_param;
    r.lattice_source = "paramC_sets";
  } else if (longest_single > 0) {
    r.lq = longest_single;
    r.lattice_source = "data (a single bin)";
  }
}

// Labelled files cut into bins of lq points; those that do not repeat their labels are left out.
void cut_labelled_files(Report& r, std::vector<Loaded>& files) {
  for (auto& l : files) {
    if (!l.ok || !labelled(l)) continue;
    try {
      l.binned = cut_into_bins(l.raw, r.lq, l.display);
      l.bins = l.binned.bins;
      if (l.binned.tail_points > 0)
        r.notes.push_back(l.display + " ends with an incomplete bin (" +
                          std::to_string(l.binned.tail_points) + " of " + std::to_string(r.lq) +
                          " points), left out");
    } catch (const ParseError& e) {
      r.errors.push_back(std::string(e.what()) + "; file skipped");
      l.ok = false;
    }
  }
  std::erase_if(files, [](const Loaded& l) { return !l.ok; });
}

// Lattice shape from the momenta (or the displacements), checked against paramC_sets.
void find_lattice_shape(Report& r, const std::vector<Loaded>& files) {
  std::optional<GridShape> from_k, from_r;
  for (const auto& l : files) {
    if (l.bins == 0) continue;
    if (!from_k && (l.info->kind == ResultKind::grid || l.info->kind == ResultKind::tau))
      from_k = grid_shape_from_momenta(l.binned.labels);
    if (!from_r && l.info->kind == ResultKind::realspace)
      from_r = grid_shape_from_cells(l.binned.labels);
  }
  r.shape = from_k ? from_k : from_r;
  if (from_k && from_r && (from_k->nlx != from_r->nlx || from_k->nly != from_r->nly))
    r.warnings.push_back("the momenta form a " + std::to_string(from_k->nlx) + " x " +
                         std::to_string(from_k->nly) + " grid but the displacements a " +
                         std::to_string(from_r->nlx) + " x " + std::to_string(from_r->nly) +
                         " one");
  const std::size_t lq_param = cells_in_parameters(r);
  if (r.shape && r.params && (r.params->nlx != r.shape->nlx || r.params->nly != r.shape->nly) &&
      lq_param == r.lq)
    r.warnings.push_back("paramC_sets gives nlx x nly = " + std::to_string(r.params->nlx) + " x " +
                         std::to_string(r.params->nly) + ", the result files a " +
                         std::to_string(r.shape->nlx) + " x " + std::to_string(r.shape->nly) +
                         " lattice; using the files");
  if (!r.shape && r.params && lq_param == r.lq && lq_param > 0)
    r.shape = GridShape{r.params->nlx, r.params->nly};
}

// Complete bins that all files of one group hold, and how many of them the warm-up leaves.
void count_common_bins(Report& r, const std::vector<Loaded>& files, ResultGroup grp) {
  const std::size_t K = r.options.skip;
  std::size_t common = 0;
  bool any = false;
  std::vector<std::string> empty;
  for (const auto& l : files) {
    if (l.info->group != grp) continue;
    if (l.bins == 0) {
      empty.push_back(l.info->name);
      continue;
    }
    common = any ? std::min(common, l.bins) : l.bins;
    any = true;
  }
  std::vector<std::string> longer;
  for (const auto& l : files)
    if (l.info->group == grp && l.bins > common)
      longer.push_back(std::string(l.info->name) + " (" + std::to_string(l.bins) + ")");
  const char* what = grp == ResultGroup::equal_time ? "equal-time" : "time-displaced";
  if (!empty.empty())
    r.notes.push_back(std::string("no complete bin in ") + join(empty) + "; skipped");
  if (any && !longer.empty())
    r.warnings.push_back(std::string("the ") + what +
                         " files hold different numbers of bins "
                         "(a run stopped while writing a bin?): analysing the " +
                         std::to_string(common) + " bins they all have; more in " + join(longer));
  const std::size_t used = common > K ? common - K : 0;
  if (any && used == 0)
    r.warnings.push_back("--skip " + std::to_string(K) + " leaves no " + what +
                         " bin (the files hold " + std::to_string(common) + ")");
  else if (any && used < 10)
    r.warnings.push_back("only " + std::to_string(used) + " " + what +
                         (used == 1 ? " bin" : " bins") + (K ? " after the warm-up" : "") +
                         ": error bars from fewer than 10 "
                         "bins are unreliable");
  if (grp == ResultGroup::equal_time)
    r.bins_equal_time = common, r.used_equal_time = used;
  else
    r.bins_time_displaced = common, r.used_time_displaced = used;
}

// Common bin counts, separately for the equal-time and the time-displaced files; files without
// a complete bin are left out.
void match_bins(Report& r, std::vector<Loaded>& files) {
  for (ResultGroup grp : {ResultGroup::equal_time, ResultGroup::time_displaced})
    count_common_bins(r, files, grp);
  std::erase_if(files, [](const Loaded& l) { return l.bins == 0; });
}

// Notes on the files missing and on what paramC_sets promises but the files do not hold.
void consistency_notes(Report& r, const std::vector<Loaded>& files) {
  const auto& table = analysed_result_files();
  // The files of a reweighted run are not expected of every run: they do not count here.
  auto time_displaced = [](const ResultFile& f) {
    return f.group == ResultGroup::time_displaced && !f.reweighted_only;
  };
  std::vector<std::string> missing_eq, missing_tau;
  for (const auto& m : r.missing) {
    const bool tau = std::any_of(table.begin(), table.end(), [&](const ResultFile& f) {
      return f.name == m && time_displaced(f);
    });
    (tau ? missing_tau : missing_eq).push_back(m);
  }
  if (!missing_eq.empty()) r.notes.push_back("not found, skipped: " + join(missing_eq));
  // At least one time-displaced file is there.
  const bool tau_present = missing_tau.size() < static_cast<std::size_t>(std::count_if(
                                                    table.begin(), table.end(), time_displaced));
  if (r.params) {
    if (r.params->ltau == 1 && !tau_present)
      r.notes.push_back("paramC_sets has ltau = 1, but no time-displaced file was found");
    else if (r.params->ltau != 1 && tau_present)
      r.notes.push_back("time-displaced files present although paramC_sets has ltau = " +
                        std::to_string(r.params->ltau) + " (left by an earlier run?)");
    if (!files.empty() &&
        r.bins_equal_time != static_cast<std::size_t>(std::max(0L, r.params->nbin)))
      r.notes.push_back("paramC_sets asks for nbin = " + std::to_string(r.params->nbin) +
                        " bins, the equal-time files hold " + std::to_string(r.bins_equal_time) +
                        " (a run still going or stopped early, or several runs appended)");
  }
  if (tau_present && missing_tau.size() > 0)
    r.notes.push_back("not found, skipped: " + join(missing_tau));
  if (!tau_present && !r.params)
    r.notes.push_back("no time-displaced files (they are written only with ltau = 1)");
}

std::string growth_text(const RebinAnalysis& a) {
  const auto& l = a.levels;
  const RebinLevel& last = l.back();
  const RebinLevel& ref = l[l.size() >= 3 ? l.size() - 3 : l.size() - 2];
  return "x" + fmt("%.2f", a.growth) + " from bin size " + std::to_string(ref.bin_size) + " to " +
         std::to_string(last.bin_size) + " with " + std::to_string(last.bins) +
         " rebinned bins left; chance " +
         (a.p_value < 1e-3 ? std::string("below 0.1") : fmt("%.1f", 100 * a.p_value)) +
         "% if it had converged";
}

void convergence_messages(Report& r, const std::string& name, const RebinAnalysis& a) {
  if (a.status == Convergence::not_converged)
    r.warnings.push_back(name +
                         ": the error has not converged, it still grows at the largest bin "
                         "size (" +
                         growth_text(a) +
                         "); the error bar is a lower bound: run "
                         "more bins");
  else if (a.status == Convergence::uncertain)
    r.notes.push_back(name + ": the rebinned error may not have converged yet (" + growth_text(a) +
                      ")");
}

const char* group_text(ResultGroup grp) {
  return grp == ResultGroup::equal_time ? "equal-time" : "time-displaced";
}

// The mean sign of a reweighted run, per group of files, from its weight file (reweight for the
// equal-time files, reweight_tau for the time-displaced ones). A run is reweighted when it holds
// a weight file or its per-sample trace carries the factor f (records of 7 values). A group whose
// weight file is then missing, or holds no complete bin, gets no estimates: its files hold bin
// means of f O, and without the bins of f there is no <O> = sum(f O)/sum(f).
void sign_estimates(Report& r, std::vector<Loaded>& files, const std::optional<SampleTable>& trace) {
  const std::size_t K = r.options.skip;
  auto weight_of = [&](ResultGroup grp) -> const Loaded* {
    for (const auto& l : files)
      if (l.info->kind == ResultKind::weight && l.info->group == grp) return &l;
    return nullptr;
  };
  const bool traced = trace && trace->weighted;
  if (!weight_of(ResultGroup::equal_time) && !weight_of(ResultGroup::time_displaced) && !traced)
    return;
  for (ResultGroup grp : {ResultGroup::equal_time, ResultGroup::time_displaced}) {
    const std::string name = grp == ResultGroup::equal_time ? "reweight" : "reweight_tau";
    const std::string what = group_text(grp);
    const bool others = std::any_of(files.begin(), files.end(), [&](const Loaded& l) {
      return l.info->group == grp && l.info->kind != ResultKind::weight;
    });
    const Loaded* w = weight_of(grp);
    if (!others) continue;
    if (!w) {
      r.errors.push_back(display_name(r, name) + ": missing or without a complete bin in a reweighted run (" +
                         (traced ? "the samples carry the factor f" : "the other weight file is there") +
                         "): the " + what + " files hold bin means of f O, whose plain means are not <O>; " +
                         "the " + what + " estimates are left out");
      std::erase_if(files, [grp](const Loaded& l) { return l.info->group == grp; });
      continue;
    }
    std::size_t most = 0;
    for (const auto& l : files)
      if (l.info->group == grp && l.info->kind != ResultKind::weight) most = std::max(most, l.bins);
    if (w->bins != most)
      r.warnings.push_back(w->display + " holds " + std::to_string(w->bins) + " bins of f, the other " +
                           what + " files up to " + std::to_string(most) +
                           ": the estimates pair the first bins of each (a run stopped while writing a "
                           "bin, or files of runs with and without sign = 1 appended?)");
    const std::size_t common =
        grp == ResultGroup::equal_time ? r.bins_equal_time : r.bins_time_displaced;
    SignResult sr;
    sr.file = name;
    sr.bins.assign(w->weight.values.begin(),
                   w->weight.values.begin() + static_cast<long>(std::min(common, w->bins)));
    std::vector<double> re, im;
    for (std::size_t b = std::min(K, sr.bins.size()); b < sr.bins.size(); ++b) {
      re.push_back(sr.bins[b].real());
      im.push_back(sr.bins[b].imag());
    }
    sr.re = summarize(re);
    sr.im = summarize(im);
    const double m = sr.re.mean, e = sr.re.rebin.error;
    const bool zero = !(m > 0) || (e > 0 && m < sign_problem_sigmas * e);
    sr.problem = zero || m < sign_problem_mean;
    const std::string val = "mean sign " + fmt_value_error(m, e) + " (" + name + ")";
    if (!re.empty() && zero)
      r.warnings.push_back(val + ": not distinguishable from zero, a severe sign problem: the " + what +
                           " estimates sum(f O)/sum(f) and their error bars are not to be trusted");
    else if (!re.empty() && sr.problem)
      r.warnings.push_back(val + ": a sign problem: the same error needs about " +
                           std::to_string(std::lround(1 / (m * m))) + " times more samples than without one (1/<f>^2)");
    (grp == ResultGroup::equal_time ? r.sign : r.sign_tau) = std::move(sr);
  }
}

// Estimates of the scalar files over their common bins after the warm-up; in a reweighted run
// the ratio of their sums to those of Re f.
void scalar_estimates(Report& r, const std::vector<Loaded>& files) {
  const std::size_t K = r.options.skip;
  for (const auto& l : files) {
    if (l.info->kind != ResultKind::scalar) continue;
    ScalarResult s;
    s.name = l.info->name;
    s.bins_in_file = l.bins;
    s.bins.assign(l.scalar.values.begin(),
                  l.scalar.values.begin() + static_cast<long>(r.bins_equal_time));
    const std::size_t first = std::min(K, s.bins.size());
    if (r.sign) {
      for (std::size_t b = 0; b < s.bins.size(); ++b) s.weights.push_back(r.sign->bins[b].real());
      s.summary = summarize_ratio(std::span<const double>(s.bins).subspan(first),
                                  std::span<const double>(s.weights).subspan(first));
    } else {
      s.summary = summarize(std::span<const double>(s.bins).subspan(first));
    }
    convergence_messages(r, s.name, s.summary.rebin);
    r.scalars.push_back(std::move(s));
  }
}

// Derived quantities: combinations of the zero-momentum structure factors and of their partners
// at the smallest momentum dq. With the sublattice sign (+1, -1) of the two orbitals, the
// antiferromagnetic structure factor is S_11 - S_12 - S_21 + S_22, and the correlation ratio
// R = 1 - S(dq)/S(0) tends to 1 in an ordered phase and to 0 in a disordered one. The series a
// definition uses are scalar files or values of a momentum-grid file at one momentum and pair
// (point_series below).
struct DerivedDef {
  std::string name, formula;
  std::vector<std::string> files;
  MeansFunction f;
};

// Name of the series of one part of a momentum-grid file at the momentum tagged `at`.
std::string point_name(const std::string& file, const std::string& at, bool imag, int c) {
  return file + "@" + at + (imag ? ":im" : ":re") + std::to_string(c);
}

// The connected dimer structure factor per cell at a momentum, from the means of the 18 parts
// of bond_tot there (from offset o) and, at k = 0, of bond1..3 (offset o + 18):
// S_D(k)_ff' = lq F_ff'(k) - lq <A_f><A_f'> delta_k0, made Hermitian.
double vbs_eigenvalue(std::span<const double> m, std::size_t o, double lq, bool zero) {
  std::array<std::complex<double>, 9> F;
  for (std::size_t c = 0; c < 9; ++c) F[c] = {m[o + 2 * c], m[o + 2 * c + 1]};
  return connected_dimer_eigenvalue(F, zero ? m.data() + o + 18 : nullptr, lq);
}

std::vector<DerivedDef> derived_definitions(const Report& r) {
  std::vector<DerivedDef> d;
  auto afm = [](std::span<const double> m, std::size_t o) {
    return m[o] - m[o + 1] - m[o + 2] + m[o + 3];
  };
  for (const std::string c : {"zz", "pm"}) {
    const std::string b = "AFM" + c;
    std::vector<std::string> zero{b + "11", b + "12", b + "21", b + "22"};
    std::vector<std::string> dq{b + "11deltaq", b + "12deltaq", b + "21deltaq", b + "22deltaq"};
    d.push_back({"S_AFM_" + c + "(0)", b + "11 - " + b + "12 - " + b + "21 + " + b + "22", zero,
                 [afm](std::span<const double> m) { return afm(m, 0); }});
    d.push_back({"S_AFM_" + c + "(dq)",
                 b + "11deltaq - " + b + "12deltaq - " + b + "21deltaq + " + b + "22deltaq", dq,
                 [afm](std::span<const double> m) { return afm(m, 0); }});
    std::vector<std::string> both = zero;
    both.insert(both.end(), dq.begin(), dq.end());
    d.push_back({"R_AFM_" + c, "1 - S_AFM_" + c + "(dq) / S_AFM_" + c + "(0)", both,
                 [afm](std::span<const double> m) { return 1.0 - afm(m, 4) / afm(m, 0); }});
  }
  // These two use the orbital pair (1,1) alone.
  d.push_back({"R_cdw_11", "1 - cdw3 / cdw2", {"cdw2", "cdw3"}, [](std::span<const double> m) {
                 return 1.0 - m[1] / m[0];
               }});
  d.push_back({"R_pair_11", "1 - spairm3 / spairm2", {"spairm2", "spairm3"},
               [](std::span<const double> m) { return 1.0 - m[1] / m[0]; }});

  // SU(N) antiferromagnet from sunspin_tot (orbital pairs (1,1), (1,2), (2,1), (2,2)).
  std::vector<std::string> s0, sq;
  for (int c = 0; c < 4; ++c) {
    s0.push_back(point_name("sunspin_tot", "0", false, c));
    sq.push_back(point_name("sunspin_tot", "dq", false, c));
  }
  d.push_back({"S_AFM_SUN(0)", "Re sunspin_tot(0): (1,1) - (1,2) - (2,1) + (2,2)", s0,
               [afm](std::span<const double> m) { return afm(m, 0); }});
  d.push_back({"S_AFM_SUN(dq)", "Re sunspin_tot(dq): (1,1) - (1,2) - (2,1) + (2,2)", sq,
               [afm](std::span<const double> m) { return afm(m, 0); }});
  std::vector<std::string> sboth = s0;
  sboth.insert(sboth.end(), sq.begin(), sq.end());
  d.push_back({"R_AFM_SUN", "1 - S_AFM_SUN(dq) / S_AFM_SUN(0)", sboth,
               [afm](std::span<const double> m) { return 1.0 - afm(m, 4) / afm(m, 0); }});

  // Kekule valence-bond order at K = (2 b1 + b2)/3, on the grid when nlx and nly are multiples
  // of 3: the Kekule combination of the 3 x 3 dimer structure factor there and at K + dq (linear
  // in the bins, so that the per-sample trace holds its sample values), their ratio, and the
  // largest eigenvalue at K (equal to S_VBS(K) where the state keeps the lattice symmetry).
  if (r.shape && r.shape->nlx % 3 == 0 && r.shape->nly % 3 == 0) {
    const double lq = static_cast<double>(r.lq);
    std::vector<std::string> k, kq;
    for (int c = 0; c < 9; ++c)
      for (bool im : {false, true}) {
        k.push_back(point_name("bond_tot", "K", im, c));
        kq.push_back(point_name("bond_tot", "K+dq", im, c));
      }
    auto kek = [lq](std::span<const double> m, std::size_t o) {
      std::array<std::complex<double>, 9> F;
      for (std::size_t c = 0; c < 9; ++c) F[c] = {m[o + 2 * c], m[o + 2 * c + 1]};
      return kekule_structure_factor(F, lq);
    };
    d.push_back({"S_VBS(K)", "v+ S_D(K) v, v = (1, w^2, w)/sqrt 3: the Kekule combination at K", k,
                 [kek](std::span<const double> m) { return kek(m, 0); }});
    d.push_back({"S_VBS(K+dq)", "the same at K + dq", kq,
                 [kek](std::span<const double> m) { return kek(m, 0); }});
    std::vector<std::string> both = k;
    both.insert(both.end(), kq.begin(), kq.end());
    d.push_back({"R_VBS", "1 - S_VBS(K+dq) / S_VBS(K)", both, [kek](std::span<const double> m) {
                   return 1.0 - kek(m, 18) / kek(m, 0);
                 }});
    d.push_back({"S_D(K)", "largest eigenvalue of the connected dimer structure factor at K", k,
                 [lq](std::span<const double> m) { return vbs_eigenvalue(m, 0, lq, false); }});
  }
  // The connected dimer structure factor at k = 0 (the mean bond order of each family removed).
  std::vector<std::string> z;
  for (int c = 0; c < 9; ++c)
    for (bool im : {false, true}) z.push_back(point_name("bond_tot", "0", im, c));
  for (const char* f : {"bond1", "bond2", "bond3"}) z.push_back(f);
  const double lq = static_cast<double>(r.lq);
  d.push_back({"S_D(0)", "largest eigenvalue of lq bond_tot(0) - lq <A_f><A_f'>", z,
               [lq](std::span<const double> m) { return vbs_eigenvalue(m, 0, lq, true); }});
  return d;
}

// Grid point of a labelled file at fractional momentum (fx, fy) in units of b1, b2; npos when
// the grid has none there.
std::size_t grid_point(const BinnedFile& f, double fx, double fy) {
  for (std::size_t p = 0; p < f.labels.size(); ++p) {
    const auto q = fractional(f.labels[p]);
    const auto near = [](double a, double b) {
      const double d = a - b;
      return std::abs(d - std::round(d)) < 1e-6;
    };
    if (near(q[0], fx) && near(q[1], fy)) return p;
  }
  return std::string::npos;
}

// Per-bin series of every part of a momentum-grid file at the momenta the derived quantities
// use: 0, dq = (1/nlx, 1/nly), and K = (2/3, 1/3) and K + dq in units of b1, b2.
void point_series(const Report& r, const std::vector<Loaded>& files,
                  std::map<std::string, std::vector<double>>& series) {
  if (!r.shape) return;
  const double dx = 1.0 / static_cast<double>(r.shape->nlx),
               dy = 1.0 / static_cast<double>(r.shape->nly);
  const std::pair<const char*, std::array<double, 2>> at[] = {
      {"0", {0, 0}}, {"dq", {dx, dy}}, {"K", {2.0 / 3, 1.0 / 3}}, {"K+dq", {2.0 / 3 + dx, 1.0 / 3 + dy}}};
  for (const auto& l : files) {
    if (!l.ok || l.info->kind != ResultKind::grid || l.info->values == 1) continue;
    for (const auto& [tag, q] : at) {
      const std::size_t p = grid_point(l.binned, q[0], q[1]);
      if (p == std::string::npos) continue;
      for (int c = 0; c < l.binned.ncomp; ++c)
        for (bool im : {false, true}) {
          std::vector<double>& v = series[point_name(l.info->name, tag, im, c)];
          for (std::size_t b = 0; b < r.bins_equal_time && b < l.binned.bins; ++b) {
            const auto z = l.binned.value(b, p, c);
            v.push_back(im ? z.imag() : z.real());
          }
        }
    }
  }
}

// A definition's function of the reweighted means: its inputs followed by the means of Re f and
// Im f. Every mean is divided by that of f inside the function, so that each jackknife
// replicate is a ratio of sums: a part of a grid file listed with its partner (":re" and ":im"
// of one pair) by the complex mean, any other by the mean of Re f.
MeansFunction reweighted(const DerivedDef& d) {
  const std::size_t n = d.files.size();
  std::vector<std::ptrdiff_t> partner(n, -1);
  std::vector<bool> imag(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& a = d.files[i];
    const std::size_t c = a.rfind(':');
    if (c == std::string::npos || a.compare(c, 3, ":re") != 0) continue;
    const std::string b = a.substr(0, c) + ":im" + a.substr(c + 3);
    for (std::size_t j = 0; j < n; ++j)
      if (d.files[j] == b) partner[i] = static_cast<std::ptrdiff_t>(j), partner[j] = static_cast<std::ptrdiff_t>(i), imag[j] = true;
  }
  return [f = d.f, n, partner, imag](std::span<const double> m) {
    std::vector<double> q(n);
    const std::complex<double> w(m[n], m[n + 1]);
    for (std::size_t i = 0; i < n; ++i) {
      if (partner[i] < 0) {
        q[i] = m[i] / w.real();
        continue;
      }
      const double other = m[static_cast<std::size_t>(partner[i])];
      const std::complex<double> z = (imag[i] ? std::complex<double>(other, m[i]) : std::complex<double>(m[i], other)) / w;
      q[i] = imag[i] ? z.imag() : z.real();
    }
    return f(q);
  };
}

// Derived quantities, where all their series are present.
void derived_estimates(Report& r, const std::vector<Loaded>& files) {
  const std::size_t K = r.options.skip;
  std::map<std::string, std::vector<double>> points;
  point_series(r, files, points);
  for (const DerivedDef& d : derived_definitions(r)) {
    std::vector<std::span<const double>> series;
    for (const auto& name : d.files) {
      auto it = std::find_if(r.scalars.begin(), r.scalars.end(),
                             [&](const ScalarResult& s) { return s.name == name; });
      std::span<const double> all;
      if (it != r.scalars.end()) {
        all = it->bins;
      } else if (auto pt = points.find(name); pt != points.end()) {
        all = pt->second;
      } else {
        break;
      }
      series.push_back(all.subspan(std::min(K, all.size())));
    }
    if (series.size() != d.files.size() || series[0].empty()) continue;
    std::vector<double> w_re, w_im;
    MeansFunction f = d.f;
    if (r.sign) {
      for (const auto& z : r.sign->bins) w_re.push_back(z.real()), w_im.push_back(z.imag());
      series.push_back(std::span<const double>(w_re).subspan(std::min(K, w_re.size())));
      series.push_back(std::span<const double>(w_im).subspan(std::min(K, w_im.size())));
      f = reweighted(d);
    }
    const std::size_t n = series[0].size();
    if (std::any_of(series.begin(), series.end(), [n](auto s) { return s.size() != n; })) continue;
    DerivedResult dr;
    dr.name = d.name;
    dr.formula = d.formula;
    dr.jackknife = jackknife(series, f, 1);
    dr.rebin = jackknife_rebinning(series, f);
    for (auto sp : series) dr.inputs.emplace_back(sp.begin(), sp.end());
    dr.f = f;
    convergence_messages(r, dr.name, dr.rebin);
    r.derived.push_back(std::move(dr));
  }
}

// P(X >= k) for X binomial(n, p): how unusual k failed checks among n are by chance.
double binomial_upper_tail(std::size_t k, std::size_t n, double p) {
  if (k == 0) return 1;
  double s = 0;
  for (std::size_t i = k; i <= n; ++i) {
    const double di = static_cast<double>(i), dn = static_cast<double>(n);
    s += std::exp(std::lgamma(dn + 1) - std::lgamma(di + 1) - std::lgamma(dn - di + 1) +
                  di * std::log(p) + (dn - di) * std::log1p(-p));
  }
  return std::min(1.0, s);
}

// One momentum grid, real-space correlation or time-displaced file, per point and pair.
LabelledResult labelled_estimate(Report& r, const Loaded& l) {
  const std::size_t K = r.options.skip;
  LabelledResult lr;
  lr.name = l.info->name;
  lr.kind = l.info->kind;
  lr.bins_in_file = l.bins;
  lr.lq = r.lq;
  lr.ncomp = l.binned.ncomp;
  lr.labels = l.binned.labels;
  const std::size_t common =
      l.info->group == ResultGroup::equal_time ? r.bins_equal_time : r.bins_time_displaced;
  const std::size_t first = std::min(K, common);
  std::vector<double> re(common - first), im(common - first), w_re, w_im;
  const std::optional<SignResult>& sign = l.info->group == ResultGroup::equal_time ? r.sign : r.sign_tau;
  if (sign)
    for (std::size_t b = first; b < common; ++b)
      w_re.push_back(sign->bins[b].real()), w_im.push_back(sign->bins[b].imag());
  std::size_t not_conv = 0, comps = 0;
  for (std::size_t p = 0; p < r.lq; ++p)
    for (int c = 0; c < lr.ncomp; ++c) {
      for (std::size_t b = first; b < common; ++b) {
        const auto z = l.binned.value(b, p, c);
        re[b - first] = z.real();
        im[b - first] = z.imag();
      }
      if (sign) {
        auto both = summarize_complex_ratio(re, im, w_re, w_im);
        lr.re.push_back(std::move(both[0]));
        lr.im.push_back(std::move(both[1]));
      } else {
        lr.re.push_back(summarize(re));
        lr.im.push_back(summarize(im));
      }
      comps += 2;
      not_conv += (lr.re.back().rebin.status == Convergence::not_converged) +
                  (lr.im.back().rebin.status == Convergence::not_converged);
    }
  // Each part fails the check by chance in about 1 case of 100; warn when the count is
  // unlikely to be chance alone.
  if (not_conv > 0) {
    std::string msg = lr.name + ": the rebinned error has not converged for " +
                      std::to_string(not_conv) + " of " + std::to_string(comps) +
                      " real and imaginary parts (" + g(0.01 * static_cast<double>(comps), 2) +
                      " expected by chance)";
    if (binomial_upper_tail(not_conv, comps, 0.01) < 0.01)
      r.warnings.push_back(msg + "; those error bars are lower bounds: run more bins");
    else
      r.notes.push_back(msg);
  }
  return lr;
}

void labelled_estimates(Report& r, const std::vector<Loaded>& files) {
  for (const auto& l : files)
    if (labelled(l)) r.labelled.push_back(labelled_estimate(r, l));
}

// Tail diagnosis of every traced quantity over the bins after the warm-up (in a reweighted run
// the traced f O, and Re f); a tail consistent with alpha < 2 takes the rebinning verdict from
// the observables the quantity stands for.
//
// A correlation ratio R = 1 - S(dq)/S(0) is diagnosed through its per-sample pseudo-values
// R_i = R - (S(dq)_i - (1 - R) S(0)_i) / S(0), S the means of the samples: their mean is R and
// their spread the delta-method error of the ratio, so a configuration that blows up S(0) and
// S(dq) alike leaves them calm, one that moves either alone shows in their tail, which is judged
// by the rule of every other column. For N = 2 the two-flavour and the SU(N) antiferromagnet are
// the same number sample by sample (times 1.5): S_AFM(0) and S_AFM_SUN(0), S_AFM(dq) and
// S_AFM_SUN(dq), R_AFM_zz and R_AFM_SUN share the worse verdict of each pair.
void tail_estimates(Report& r, const std::optional<SampleTable>& trace) {
  if (!trace) return;
  const SampleTable& t = *trace;
  r.trace_bins = t.bins;
  if (t.truncated) r.notes.push_back(display_name(r, "samples") + " ends with an incomplete bin, left out");
  if (r.bins_equal_time > 0 && t.bins != r.bins_equal_time)
    r.notes.push_back("samples holds " + std::to_string(t.bins) + " bins, the other equal-time files " +
                      std::to_string(r.bins_equal_time) +
                      " (bins written by a program without the trace?): the tail diagnosis uses its own");
  if (t.older())
    r.notes.push_back("samples holds the older records of five values: no per-sample S_AFM(dq), SU(N) "
                      "spin or psi, so the correlation ratios get no verdict of their own, and its "
                      "S_VBS(K) is the largest eigenvalue of each sample's matrix, not a sample value of "
                      "the quoted S_VBS(K)");
  const std::size_t K = r.options.skip;
  int max_rank = 0;
  for (int k : t.rank) max_rank = std::max(max_rank, k);
  std::vector<std::size_t> use, blocks, bins;
  for (std::size_t i = 0; i < t.bin.size(); ++i)
    if (t.bin[i] >= K) {
      use.push_back(i);
      bins.push_back(t.bin[i]);
      blocks.push_back(t.bin[i] * static_cast<std::size_t>(max_rank + 1) + static_cast<std::size_t>(t.rank[i]));
    }
  if (use.empty()) return;
  auto column = [&](std::size_t c) {
    std::vector<double> x;
    for (std::size_t i : use) x.push_back(t.values[c][i]);
    return x;
  };
  const std::vector<double> logdet = column(SampleTable::logdet);
  const bool grid_k = r.shape ? r.shape->nlx % 3 == 0 && r.shape->nly % 3 == 0 : true;
  auto zero = [](const std::vector<double>& x) {
    return std::all_of(x.begin(), x.end(), [](double v) { return v == 0; });
  };
  // The series to diagnose: the traced columns, then the ratios' pseudo-values.
  std::vector<std::pair<std::string, std::vector<double>>> series;
  for (std::size_t c = 0; c < t.width; ++c) {
    if (c == SampleTable::logdet || c == SampleTable::re_psi || c == SampleTable::im_psi) continue;
    std::vector<double> x = column(c);
    const std::string name = SampleTable::columns[c];
    if ((name == "S_VBS(K)" || name == "S_VBS(K+dq)") && (!grid_k || zero(x))) continue;
    series.emplace_back(name, std::move(x));
  }
  auto find = [&](const std::string& n) -> const std::vector<double>* {
    for (const auto& [name, x] : series)
      if (name == n) return &x;
    return nullptr;
  };
  const std::pair<const char*, std::array<const char*, 2>> ratios[] = {
      {"R_AFM_zz", {"S_AFM(0)", "S_AFM(dq)"}},
      {"R_AFM_SUN", {"S_AFM_SUN(0)", "S_AFM_SUN(dq)"}},
      {"R_VBS", {"S_VBS(K)", "S_VBS(K+dq)"}}};
  for (const auto& [name, parts] : ratios) {
    const std::vector<double>*s0 = find(parts[0]), *sq = find(parts[1]);
    if (!s0 || !sq) continue;
    const double m0 = mean(*s0), mq = mean(*sq);
    if (!(m0 != 0)) continue;
    const double ratio = mq / m0;
    std::vector<double> x(s0->size());
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 1 - ratio - ((*sq)[i] - ratio * (*s0)[i]) / m0;
    series.emplace_back(name, std::move(x));
  }
  std::vector<TailResult> results;
  for (const auto& [name, x] : series) results.push_back(analyse_tail(name, x, logdet, blocks));
  if (flavours(r) == 2) {
    const std::array<const char*, 2> same[] = {{"S_AFM(0)", "S_AFM_SUN(0)"},
                                               {"S_AFM(dq)", "S_AFM_SUN(dq)"},
                                               {"R_AFM_zz", "R_AFM_SUN"}};
    for (const auto& pair : same) {
      TailResult *a = nullptr, *b = nullptr;
      for (auto& x : results) {
        if (x.name == pair[0]) a = &x;
        if (x.name == pair[1]) b = &x;
      }
      if (!a || !b || a->infinite_variance == b->infinite_variance) continue;
      TailResult& quiet = a->infinite_variance ? *b : *a;
      quiet.infinite_variance = true;
      quiet.interval = subsampling_interval(*find(quiet.name));
      r.notes.push_back(quiet.name + " takes the verdict of " + (a->infinite_variance ? a : b)->name +
                        ": for N = 2 they are the same number sample by sample");
    }
  }
  const bool pairs_apart = flavours(r) != 2;
  for (TailResult& tr : results) {
    const bool pair = two_flavour_pair(tr.name == "S_AFM(0)" || tr.name == "S_AFM(dq)" ? "S_AFM_zz(0)" : tr.name);
    if (tr.infinite_variance) {
      const HillEstimate& h =
          (tr.lower.valid() && (!tr.upper.valid() || tr.lower.alpha < tr.upper.alpha)) ? tr.lower
                                                                                        : tr.upper;
      const std::string msg =
          tr.name + ": infinite variance: the error bar is unreliable (tail exponent alpha = " +
          g(h.alpha, 3) + " +- " + g(h.error, 2) + " from the " + std::to_string(h.k) +
          " largest deviations from the median, " + std::to_string(tr.beyond) +
          " samples beyond 10 MAD); more samples do not cure it: " +
          (tr.interval.trusted
               ? "quote the 68 % interval [" + g(tr.interval.lo, 6) + ", " +
                     g(tr.interval.hi, 6) + "] of the mean " + g(tr.mean, 6)
               : "no method gives a trustworthy interval of the mean " + g(tr.mean, 6) + " (" +
                     tr.interval.reason + "): this run gives it no error bar");
      // For N != 2 a pair estimator's tail is said of that estimator, not of an SU(N) quantity.
      if (pairs_apart && pair)
        r.notes.push_back("two-flavour particle-hole pair estimator " + msg);
      else
        r.warnings.push_back(msg);
      for (const std::string& o : observables_of(tr.name)) {
        if (o == "ehub" && pairs_apart) continue;  // U double is ehub for N = 2 only
        for (auto& sc : r.scalars)
          if (sc.name == o) sc.heavy_tail = true;
        for (auto& d : r.derived)
          if (d.name == o) d.heavy_tail = true;
      }
    }
    (pairs_apart && pair ? r.pair_tails : r.tails).push_back(std::move(tr));
  }
  // A reweighted run: the columns above are f O, and f itself (|f| = 1) enters every ratio.
  std::vector<double> w;
  if (t.weighted) {
    for (std::size_t i : use) w.push_back(t.f_re[i]);
    r.tails.push_back(analyse_tail("Re f", w, logdet, blocks));
  }
  // The angle of psi, blocks of one bin (all ranks).
  if (!t.older() && grid_k) {
    const std::vector<double> re = column(SampleTable::re_psi), im = column(SampleTable::im_psi);
    KekuleAngle k = kekule_angle(re, im, bins, w);
    if (k.valid) r.kekule = std::move(k);
  }
}

}  // namespace

bool two_flavour_pair(std::string_view n) {
  for (std::string_view f : {"den_tot", "spin_tot", "spinpm_tot", "onsite_tot", "density", "double",
                             "afmzzreal", "afmpmreal", "dentau_tot", "spintau_tot", "spinpmtau_tot",
                             "R_cdw_11", "R_pair_11"})
    if (n == f) return true;
  for (std::string_view p : {"AFMzz", "AFMpm", "spairm", "cdw", "S_AFM_zz", "S_AFM_pm", "R_AFM_zz",
                             "R_AFM_pm"})
    if (n.starts_with(p)) return true;
  return false;
}

long flavours(const Report& r) { return r.params && r.params->n_sun > 0 ? r.params->n_sun : 2; }

// The steps run in this order because each uses what the earlier ones found, and the
// messages appear in the order the steps give them.
Report build_report(const Options& o) {
  Report r;
  r.options = o;
  read_run_parameters(r);
  std::optional<SampleTable> trace;
  std::vector<Loaded> files = read_result_files(r, trace);
  find_points_per_bin(r, files);
  cut_labelled_files(r, files);
  find_lattice_shape(r, files);
  match_bins(r, files);
  consistency_notes(r, files);
  sign_estimates(r, files, trace);
  scalar_estimates(r, files);
  derived_estimates(r, files);
  tail_estimates(r, trace);
  labelled_estimates(r, files);
  return r;
}

}  // namespace pqmc::analysis
