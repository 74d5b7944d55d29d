// The analysis of a run directory: reading every result file, the estimates and the outputs.
#include "analysis/analyze.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace pqmc::analysis {

namespace fs = std::filesystem;

namespace {

// The format must consume exactly one double, as nothing here checks it. Output longer than 63
// characters is cut off by snprintf, not overrun.
std::string fmt(const char* f, double x) {
  char b[64];
  std::snprintf(b, sizeof b, f, x);
  return b;
}
// The precision counts significant digits, not decimals: g(1.28, 2) gives "1.3". NaN and infinity
// become "n/a", so a missing estimate never prints as a platform-dependent word.
std::string g(double x, int digits = 6) {
  if (!std::isfinite(x)) return "n/a";
  char b[64];
  std::snprintf(b, sizeof b, "%.*g", digits, x);
  return b;
}
// Widths count bytes. Text that already fills or exceeds the column gets one trailing space, even
// when right-aligned, so neighbouring columns never run together: pad("ok", 5, true) gives three
// spaces and "ok", while an 8-byte name in a 5-wide column comes out 9 bytes wide.
std::string pad(std::string s, std::size_t w, bool right = false) {
  if (s.size() >= w) return s + " ";
  return right ? std::string(w - s.size(), ' ') + s : s + std::string(w - s.size(), ' ');
}
std::string join(const std::vector<std::string>& v, const char* sep = ", ") {
  std::string o;
  for (std::size_t i = 0; i < v.size(); ++i) o += (i ? sep : "") + v[i];
  return o;
}

// A result file as read, before the bin counts are matched.
struct Loaded {
  // Not owned: it points at an entry of the result_files() table, which must outlive this record.
  const ResultFileInfo* info = nullptr;
  std::string display;
  // Filled for files of kind scalar, while the other kinds fill raw instead; info->kind tells
  // which of the two to read.
  ScalarFile scalar;
  LabelledFile raw;
  // Stays empty until the points per bin are known, because raw cannot be cut before every
  // labelled file has been looked at.
  BinnedFile binned;
  // For a scalar file the number of values, for a labelled one the number of complete bins after
  // cutting, so it is 0 for a labelled file until then.
  std::size_t bins = 0;
  // Cleared when reading, the period check or the cutting fails; such records are erased before
  // the bin counts are compared.
  bool ok = true;
};

// Index c must lie in 0..3. The first orbital is c / 2 + 1 and the second c % 2 + 1, so c = 2 is
// (2,1); json_report works out its "orbitals" by the same rule, and both must change together.
std::string pair_name(int c) {
  static const char* names[4] = {"(1,1)", "(1,2)", "(2,1)", "(2,2)"};
  return names[c];
}

// Derived quantities: combinations of the zero-momentum structure factors and of their partners
// at the smallest momentum dq. With the sublattice sign (+1, -1) of the two orbitals, the
// antiferromagnetic structure factor is S_11 - S_12 - S_21 + S_22, and the correlation ratio
// R = 1 - S(dq)/S(0) tends to 1 in an ordered phase and to 0 in a disordered one.
struct DerivedDef {
  std::string name, formula;
  // The order matters: f receives the means in exactly this order, and build_report finds the
  // series by these names, which must equal the scalar file names.
  std::vector<std::string> files;
  MeansFunction f;
};

// Each entry ties a list of files to a function of their means. The functions index by position,
// so reordering a file list silently changes the result, while a misspelt name merely makes
// build_report leave the quantity out.
std::vector<DerivedDef> derived_definitions() {
  std::vector<DerivedDef> d;
  // The offset o picks a block of four means in the order 11, 12, 21, 22, which lets the ratio
  // below use the same function for both of its momenta.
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
    // The ratio needs eight series at once: means 0 to 3 are those at zero momentum and 4 to 7
    // those at dq, hence afm(m, 4) / afm(m, 0). With sums of 1 at dq and 4 at zero, R = 1 - 1/4 =
    // 0.75.
    std::vector<std::string> both = zero;
    both.insert(both.end(), dq.begin(), dq.end());
    d.push_back({"R_AFM_" + c, "1 - S_AFM_" + c + "(dq) / S_AFM_" + c + "(0)", both,
                 [afm](std::span<const double> m) { return 1.0 - afm(m, 4) / afm(m, 0); }});
  }
  // Here m[0] is cdw2, the denominator, and m[1] is cdw3, following the file list and not the
  // order in the formula text.
  d.push_back({"R_cdw", "1 - cdw3 / cdw2", {"cdw2", "cdw3"}, [](std::span<const double> m) {
                 return 1.0 - m[1] / m[0];
               }});
  d.push_back(
      {"R_pair", "1 - spairm3 / spairm2", {"spairm2", "spairm3"}, [](std::span<const double> m) {
         return 1.0 - m[1] / m[0];
       }});
  return d;
}

// Needs at least two levels, since with one the index l.size() - 2 would wrap around. Its caller
// uses it only for the two statuses that report growth.
std::string growth_text(const RebinAnalysis& a) {
  const auto& l = a.levels;
  const RebinLevel& last = l.back();
  // The reference lies two levels below the last, or is the first level when there are only two.
  // With bin sizes 1, 2, 4, 8, 16 the text compares 4 with 16.
  const RebinLevel& ref = l[l.size() >= 3 ? l.size() - 3 : l.size() - 2];
  return "x" + fmt("%.2f", a.growth) + " from bin size " + std::to_string(ref.bin_size) + " to " +
         std::to_string(last.bin_size) + " with " + std::to_string(last.bins) +
         " rebinned bins left; chance " +
         (a.p_value < 1e-3 ? std::string("below 0.1") : fmt("%.1f", 100 * a.p_value)) +
         "% if it had converged";
}

// A clear failure becomes a warning and a doubtful one a note; the other statuses add nothing.
// Neither list affects the exit status, which depends on r.errors alone.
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

// Adds the estimate of one series to an object.
void add_estimate(Json& j, const SeriesSummary& s, bool with_levels) {
  j.set("mean", s.mean);
  // This error and the jackknife below treat the bins as independent. The key "error" holds the
  // rebinned one, which is the error the text report prints in brackets after the mean.
  j.set("std_error", s.std_error);
  j.set("jackknife", s.jackknife);
  j.set("error", s.rebin.error);
  j.set("error_uncertainty", s.rebin.error_uncertainty);
  j.set("tau_int", s.rebin.tau_int);
  j.set("tau_int_uncertainty", s.rebin.tau_uncertainty);
  j.set("convergence", to_string(s.rebin.status));
  // With a single level there is no growth to test, so the p-value is left as an empty Json
  // instead of a number that would look like a result.
  j.set("convergence_p_value", s.rebin.levels.size() > 1 ? Json(s.rebin.p_value) : Json());
  // Scalars ask for the full list of levels. The per-point estimates go through estimate_json,
  // which leaves it out, so a grid with many points does not repeat it for each real and imaginary
  // part.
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

// Used for one real or imaginary part at one point; it shares add_estimate with the scalars so
// that both carry the same keys.
Json estimate_json(const SeriesSummary& s) {
  Json j = Json::object();
  add_estimate(j, s, false);
  return j;
}

// Wording for the text tables only. The JSON takes its words from to_string, so a change here does
// not alter the machine-readable output.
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
  // Reached only if c holds a value that none of the cases names; the switch has no default, which
  // lets a compiler warn when a new enumerator is not handled.
  return "?";
}

// The autocorrelation time is printed with its uncertainty in brackets, or as "-" where it could
// not be estimated.
std::string tau_text(const RebinAnalysis& a) {
  if (!std::isfinite(a.tau_int)) return "-";
  return fmt_value_error(a.tau_int, a.tau_uncertainty);
}

// P(X >= k) for X binomial(n, p): how unusual k failed checks among n are by chance.
double binomial_upper_tail(std::size_t k, std::size_t n, double p) {
  // At least zero failures is certain, so the sum is not needed.
  if (k == 0) return 1;
  double s = 0;
  // Terms are formed as logarithms, because the factorials of a large n would overflow a double.
  // This needs p strictly between 0 and 1. For n = 2, k = 1, p = 0.01 the terms are 0.0198 and
  // 0.0001, together 0.0199.
  for (std::size_t i = k; i <= n; ++i) {
    const double di = static_cast<double>(i), dn = static_cast<double>(n);
    s += std::exp(std::lgamma(dn + 1) - std::lgamma(di + 1) - std::lgamma(dn - di + 1) +
                  di * std::log(p) + (dn - di) * std::log1p(-p));
  }
  // Rounding in lgamma and exp can push a sum close to 1 slightly above it.
  return std::min(1.0, s);
}
std::string err_text(double e) { return std::isfinite(e) ? fmt("%.2e", e) : "-"; }
// How well the error itself is known, as a percentage of it: an error of 0.02 with uncertainty
// 0.003 gives "15%". The test is written as !(error > 0) so that NaN is turned away along with
// zero, before the division.
std::string pct_text(const RebinAnalysis& a) {
  if (!std::isfinite(a.error_uncertainty) || !(a.error > 0)) return "-";
  return fmt("%.0f%%", 100 * a.error_uncertainty / a.error);
}

// The run directory as a reader of a picture would want it: absolute.
std::string shown_dir(const fs::path& d) {
  std::error_code ec;
  // weakly_canonical resolves links and dots without requiring the whole path to exist. With the
  // error_code overloads a failure does not throw, and the path is then shown as it was given.
  fs::path a = fs::weakly_canonical(fs::absolute(d, ec), ec);
  return ec ? d.string() : a.string();
}

}  // namespace

// Replaces p in one step: the content goes to a temporary file which is then renamed over p. A
// reader sees either the old file or the complete new one, and a failed write leaves the old one
// in place. Throws std::runtime_error on failure.
void write_atomically(const fs::path& p, const std::string& content) {
  const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  // The temporary file sits in the target's own directory because rename cannot cross file
  // systems. The process id keeps two processes writing the same target apart; two threads of one
  // process would share the name.
  const fs::path tmp = dir / ("." + p.filename().string() + ".tmp." + std::to_string(getpid()));
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + p.string() + ": " + std::strerror(errno));
  bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  // The call stands left of && ok here and in the next steps so that it runs even after an earlier
  // failure; the other way round, a short write would skip fclose and leak the handle.
  ok = std::fflush(f) == 0 && ok;
  // The data are forced to disk before the rename, so that after a crash the final name does not
  // point at a file whose content was never stored.
  ok = fsync(fileno(f)) == 0 && ok;
  // Copied here because fclose and remove may change errno before the message is built.
  const int saved = errno;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    std::remove(tmp.c_str());
    throw std::runtime_error("cannot write " + p.string() + ": " + std::strerror(saved));
  }
  // On POSIX this replaces an existing target atomically. If it fails, the temporary file is
  // removed and errno is kept beforehand for the same reason as above.
  if (std::rename(tmp.c_str(), p.c_str()) != 0) {
    const int e = errno;
    std::remove(tmp.c_str());
    throw std::runtime_error("cannot rename the new " + p.string() +
                             " into place: " + std::strerror(e));
  }
}

// The stages depend on each other: files are read, the points per bin settled, the labelled files
// cut, the lattice shape found, the common bin counts fixed, and only then are estimates made. A
// file that fails to parse is recorded in r.errors and dropped, and the rest goes on.
Report build_report(const Options& o) {
  Report r;
  r.options = o;
  const std::size_t K = o.skip;
  auto display = [&](const std::string& name) { return (o.rundir / name).string(); };

  // Run parameters: a cross-check only, the data decide.
  const fs::path pp = o.rundir / "paramC_sets";
  // Passed to the file tests so that a path that cannot be queried counts as absent instead of
  // throwing.
  std::error_code ec;
  if (fs::exists(pp, ec)) {
    try {
      r.params = read_parameters(pp, display("paramC_sets"));
    } catch (const ParseError& e) {
      // r.params stays empty after a parse failure, so the later cross-checks and the lattice
      // fallback are skipped just as if the file were absent.
      r.errors.push_back(std::string(e.what()) + " (parameters not used)");
    }
  } else {
    r.notes.push_back("no paramC_sets in the run directory: lattice and bins from the data alone");
  }

  // Every result file present, read into records.
  std::vector<Loaded> files;
  for (const ResultFileInfo& info : result_files()) {
    const fs::path p = o.rundir / info.name;
    if (!fs::is_regular_file(p, ec)) {
      r.missing.push_back(info.name);
      continue;
    }
    Loaded l;
    l.info = &info;
    l.display = display(info.name);
    try {
      if (info.kind == FileKind::scalar) {
        l.scalar = read_scalar_file(p, l.display);
        // One value is one bin in a scalar file, so its count is known at once; a labelled file
        // has to wait for the number of points per bin.
        l.bins = l.scalar.values.size();
      } else {
        l.raw = read_labelled_file(p, l.display, info.kind);
      }
    } catch (const ParseError& e) {
      r.errors.push_back(std::string(e.what()) + "; file skipped");
      l.ok = false;
    }
    // A file that exists but could not be parsed is still listed as found. This lets analyze tell
    // a directory without results from one whose results are damaged.
    r.found.push_back(info.name);
    if (l.ok) files.push_back(std::move(l));
  }

  // Points per bin: where the labels repeat, agreed by the labelled files.
  std::map<std::size_t, std::vector<std::string>> periods;
  // Labels that never repeat suggest a file with a single bin. The longest such file serves as the
  // bin length when nothing better is known.
  std::size_t longest_single = 0;
  for (const auto& l : files) {
    if (l.info->kind == FileKind::scalar) continue;
    if (auto p = label_period(l.raw))
      periods[*p].push_back(l.info->name);
    else
      longest_single = std::max(longest_single, l.raw.labels.size());
  }
  // Zero stands for "not available": no parameters were read, or a side of the lattice is not
  // positive. The tests below rely on this.
  const std::size_t lq_param = r.params && r.params->nlx > 0 && r.params->nly > 0
                                   ? static_cast<std::size_t>(r.params->nlx * r.params->nly)
                                   : 0;
  // Order of trust: labels that repeat, then nlx x nly from the parameters, then the length of the
  // longest file without repetition. If none applies, r.lq keeps its initial value.
  if (!periods.empty()) {
    // The period shared by the largest number of files wins. If five files repeat every 36 points
    // and two every 144, lq is 36 and the two are dropped. On a tie max_element returns the first
    // entry, which is the smaller period because the map is sorted by it.
    auto best = std::max_element(periods.begin(), periods.end(), [](const auto& a, const auto& b) {
      return a.second.size() < b.second.size();
    });
    r.lq = best->first;
    r.lattice_source = "data";
    if (periods.size() > 1) {
      for (auto& l : files) {
        if (l.info->kind == FileKind::scalar) continue;
        auto p = label_period(l.raw);
        // Files without a period of their own are kept here, since a single bin shows no
        // repetition; cut_into_bins decides about them.
        if (p && *p != r.lq) {
          r.errors.push_back(l.display + ": its labels repeat every " + std::to_string(*p) +
                             " points, those of " + join(best->second) + " every " +
                             std::to_string(r.lq) + "; file skipped");
          l.ok = false;
        }
      }
    }
    // A disagreement with the parameters is only a warning, as the length found in the files has
    // already been chosen and is what the cutting uses.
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

  // Labelled files cut into bins.
  for (auto& l : files) {
    if (!l.ok || l.info->kind == FileKind::scalar) continue;
    try {
      l.binned = cut_into_bins(l.raw, r.lq, l.display);
      l.bins = l.binned.bins;
      // A run stopped in the middle of a bin leaves points over. With 36 points per bin, a file of
      // 100 points has 2 complete bins and a tail of 28, which the note reports.
      if (l.binned.tail_points > 0)
        r.notes.push_back(l.display + " ends with an incomplete bin (" +
                          std::to_string(l.binned.tail_points) + " of " + std::to_string(r.lq) +
                          " points), left out");
    } catch (const ParseError& e) {
      r.errors.push_back(std::string(e.what()) + "; file skipped");
      l.ok = false;
    }
  }
  // Failed files go before the bin counts are compared; one that could not be cut has bins = 0 and
  // would otherwise also be reported as having no complete bin.
  std::erase_if(files, [](const Loaded& l) { return !l.ok; });

  // Lattice shape from the momenta (or the displacements), checked against paramC_sets.
  std::optional<GridShape> from_k, from_r;
  // The first file that yields a shape decides for each kind of label. Files without a complete
  // bin are passed over, as they have no full set of labels to judge by.
  for (const auto& l : files) {
    if (l.bins == 0) continue;
    if (!from_k && (l.info->kind == FileKind::grid || l.info->kind == FileKind::tau))
      from_k = grid_shape_from_momenta(l.binned.labels);
    if (!from_r && l.info->kind == FileKind::realspace)
      from_r = grid_shape_from_cells(l.binned.labels);
  }
  // Momenta take precedence over displacements; a conflict between them is reported but does not
  // stop the analysis.
  r.shape = from_k ? from_k : from_r;
  if (from_k && from_r && (from_k->nlx != from_r->nlx || from_k->nly != from_r->nly))
    r.warnings.push_back("the momenta form a " + std::to_string(from_k->nlx) + " x " +
                         std::to_string(from_k->nly) + " grid but the displacements a " +
                         std::to_string(from_r->nlx) + " x " + std::to_string(from_r->nly) +
                         " one");
  // Compared only when the number of cells agrees, because a different number has already been
  // warned about. This catches a case such as 4 x 9 against 6 x 6, both 36 cells.
  if (r.shape && r.params && (r.params->nlx != r.shape->nlx || r.params->nly != r.shape->nly) &&
      lq_param == r.lq)
    r.warnings.push_back("paramC_sets gives nlx x nly = " + std::to_string(r.params->nlx) + " x " +
                         std::to_string(r.params->nly) + ", the result files a " +
                         std::to_string(r.shape->nlx) + " x " + std::to_string(r.shape->nly) +
                         " lattice; using the files");
  // The parameters may supply the shape only if their product matches the points per bin,
  // otherwise the sides would describe another lattice.
  if (!r.shape && r.params && lq_param == r.lq && lq_param > 0)
    r.shape = GridShape{r.params->nlx, r.params->nly};

  // Common bin counts, separately for the equal-time and the time-displaced files.
  for (FileGroup grp : {FileGroup::equal_time, FileGroup::time_displaced}) {
    // Becomes the smallest bin count of the group, so that bin b exists in each of its files. The
    // derived quantities need this, as they combine several files bin by bin.
    std::size_t common = 0;
    bool any = false;
    std::vector<std::string> empty;
    for (const auto& l : files) {
      if (l.info->group != grp) continue;
      // Files without any bin stay out of the minimum; a single one would otherwise bring the
      // whole group down to zero.
      if (l.bins == 0) {
        empty.push_back(l.info->name);
        continue;
      }
      common = any ? std::min(common, l.bins) : l.bins;
      any = true;
    }
    std::vector<std::string> longer;
    // With counts 20, 20 and 21 the common count is 20 and the third file is listed with "(21)".
    // Its extra bin is ignored in the estimates.
    for (const auto& l : files)
      if (l.info->group == grp && l.bins > common)
        longer.push_back(l.info->name + " (" + std::to_string(l.bins) + ")");
    const char* what = grp == FileGroup::equal_time ? "equal-time" : "time-displaced";
    if (!empty.empty())
      r.notes.push_back(std::string("no complete bin in ") + join(empty) + "; skipped");
    if (any && !longer.empty())
      r.warnings.push_back(std::string("the ") + what +
                           " files hold different numbers of bins "
                           "(a run stopped while writing a bin?): analysing the " +
                           std::to_string(common) + " bins they all have; more in " + join(longer));
    // Both numbers are unsigned, so the subtraction is guarded: skipping 30 of 20 bins gives 0 and
    // not a huge count.
    const std::size_t used = common > K ? common - K : 0;
    // Tested with any, so a group that has no files at all stays silent here.
    if (any && used == 0)
      r.warnings.push_back("--skip " + std::to_string(K) + " leaves no " + what +
                           " bin (the files hold " + std::to_string(common) + ")");
    else if (any && used < 10)
      r.warnings.push_back("only " + std::to_string(used) + " " + what +
                           (used == 1 ? " bin" : " bins") + (K ? " after the warm-up" : "") +
                           ": error bars from fewer than 10 "
                           "bins are unreliable");
    if (grp == FileGroup::equal_time)
      r.bins_equal_time = common, r.used_equal_time = used;
    else
      r.bins_time_displaced = common, r.used_time_displaced = used;
  }
  // From here on each remaining file has at least one complete bin. This waits until after the
  // loop, which needs the empty files to name them in its notes.
  std::erase_if(files, [](const Loaded& l) { return l.bins == 0; });

  // Cross-checks with the parameters.
  std::vector<std::string> missing_eq, missing_tau;
  // r.missing holds bare names, so the group is looked up again in the table to split the list in
  // two.
  for (const auto& m : r.missing) {
    bool tau =
        std::any_of(result_files().begin(), result_files().end(), [&](const ResultFileInfo& s) {
          return s.name == m && s.group == FileGroup::time_displaced;
        });
    (tau ? missing_tau : missing_eq).push_back(m);
  }
  if (!missing_eq.empty()) r.notes.push_back("not found, skipped: " + join(missing_eq));
  // The 4 has to match the number of time-displaced entries in result_files(): when that many are
  // missing, none is present. Adding or removing such an entry means changing it here too.
  const bool tau_present = missing_tau.size() < 4;
  if (r.params) {
    if (r.params->ltau == 1 && !tau_present)
      r.notes.push_back("paramC_sets has ltau = 1, but no time-displaced file was found");
    else if (r.params->ltau != 1 && tau_present)
      r.notes.push_back("time-displaced files present although paramC_sets has ltau = " +
                        std::to_string(r.params->ltau) + " (left by an earlier run?)");
    // A negative nbin is raised to 0 before the cast, which would otherwise wrap to an enormous
    // count.
    if (!files.empty() &&
        r.bins_equal_time != static_cast<std::size_t>(std::max(0L, r.params->nbin)))
      r.notes.push_back("paramC_sets asks for nbin = " + std::to_string(r.params->nbin) +
                        " bins, the equal-time files hold " + std::to_string(r.bins_equal_time) +
                        " (a run still going or stopped early, or several runs appended)");
  }
  // Single time-displaced names are listed only if others of the group exist; a run without any
  // gets one of the shorter notes instead.
  if (tau_present && missing_tau.size() > 0)
    r.notes.push_back("not found, skipped: " + join(missing_tau));
  if (!tau_present && !r.params)
    r.notes.push_back("no time-displaced files (they are written only with ltau = 1)");

  // Scalars.
  for (const auto& l : files) {
    if (l.info->kind != FileKind::scalar) continue;
    ScalarResult s;
    s.name = l.info->name;
    s.bins_in_file = l.bins;
    // Cut to the common count but with the warm-up bins still in, because traces hands this series
    // on to the picture. Only the summary leaves the warm-up out.
    s.bins.assign(l.scalar.values.begin(),
                  l.scalar.values.begin() + static_cast<long>(r.bins_equal_time));
    // The offset is clamped because subspan beyond the end is undefined. With K at or above the
    // bin count, summarize receives an empty span.
    s.summary = summarize(std::span<const double>(s.bins).subspan(std::min(K, s.bins.size())));
    convergence_messages(r, s.name, s.summary.rebin);
    r.scalars.push_back(std::move(s));
  }

  // Derived quantities, where all their files are present.
  for (const DerivedDef& d : derived_definitions()) {
    // The spans view the bins stored in r.scalars, so that vector must not grow or be changed
    // while they are in use; the scalar loop has finished by now.
    std::vector<std::span<const double>> series;
    for (const auto& name : d.files) {
      auto it = std::find_if(r.scalars.begin(), r.scalars.end(),
                             [&](const ScalarResult& s) { return s.name == name; });
      // Leaving early makes series shorter than the file list, which the test after the loop takes
      // as "do not form this quantity".
      if (it == r.scalars.end()) break;
      series.push_back(std::span<const double>(it->bins).subspan(std::min(K, it->bins.size())));
    }
    // The size test comes first so that series[0] is read only when it exists. An empty series
    // means the warm-up used up all bins.
    if (series.size() != d.files.size() || series[0].empty()) continue;
    DerivedResult dr;
    dr.name = d.name;
    dr.formula = d.formula;
    // The files were measured in the same bins and are correlated, and the ratios are not linear,
    // so separate errors cannot simply be combined. The jackknife applies d.f to means with the
    // same bins left out of every series. The 1 is the block size; the next call repeats it over
    // larger blocks.
    dr.jackknife = jackknife(series, d.f, 1);
    dr.rebin = jackknife_rebinning(series, d.f);
    convergence_messages(r, dr.name, dr.rebin);
    r.derived.push_back(std::move(dr));
  }

  // Momentum grids, real-space correlations and time-displaced files, per point and pair.
  for (const auto& l : files) {
    if (l.info->kind == FileKind::scalar) continue;
    LabelledResult lr;
    lr.name = l.info->name;
    lr.kind = l.info->kind;
    lr.bins_in_file = l.bins;
    lr.lq = r.lq;
    lr.ncomp = l.binned.ncomp;
    lr.labels = l.binned.labels;
    const std::size_t common =
        l.info->group == FileGroup::equal_time ? r.bins_equal_time : r.bins_time_displaced;
    // Clamped so that a skip beyond the common count gives empty buffers rather than a negative
    // length.
    const std::size_t first = std::min(K, common);
    std::vector<double> re(common - first), im(common - first);
    std::size_t not_conv = 0, comps = 0;
    // Results are appended point by point with the pairs innermost, so pair c of point p is at p *
    // ncomp + c; with four pairs, point 2 and c = 2 give index 10. Both report functions compute
    // this index and depend on the loop order.
    for (std::size_t p = 0; p < r.lq; ++p)
      for (int c = 0; c < lr.ncomp; ++c) {
        for (std::size_t b = first; b < common; ++b) {
          const auto z = l.binned.value(b, p, c);
          re[b - first] = z.real();
          im[b - first] = z.imag();
        }
        lr.re.push_back(summarize(re));
        lr.im.push_back(summarize(im));
        // Real and imaginary parts are checked separately and count as two.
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
      // For 36 points with one component there are 72 parts and 0.72 failures expected. Three
      // failures have a chance of about 3.6% and give a note; four have about 0.6%, below the
      // limit of 1%, and give a warning.
      if (binomial_upper_tail(not_conv, comps, 0.01) < 0.01)
        r.warnings.push_back(msg + "; those error bars are lower bounds: run more bins");
      else
        r.notes.push_back(msg);
    }
    r.labelled.push_back(std::move(lr));
  }
  return r;
}

// Gives back an empty map if spin_tot was not analysed or the lattice shape is unknown. The caller
// recognises this by the empty k.
MomentumMap spin_map(const Report& r) {
  MomentumMap m;
  auto it = std::find_if(r.labelled.begin(), r.labelled.end(),
                         [](const LabelledResult& l) { return l.name == "spin_tot"; });
  if (it == r.labelled.end() || !r.shape) return m;
  m.title =
      "spin_tot: Re S(k), mean of " + std::to_string(it->re.empty() ? 0 : it->re[0].bins) + " bins";
  m.quantity = "Re S(k)";
  m.nlx = r.shape->nlx;
  m.nly = r.shape->nly;
  m.k = it->labels;
  // One value per entry of re lines up with the labels in k only while spin_tot has a single
  // component per point.
  for (const auto& s : it->re) {
    m.value.push_back(s.mean);
    m.error.push_back(s.rebin.error);
  }
  return m;
}

std::vector<Trace> traces(const Report& r) {
  std::vector<Trace> t;
  // The bins include the warm-up while the mean and error do not, so the picture can show whether
  // the skipped part differs from the rest.
  for (const auto& s : r.scalars)
    t.push_back({s.name, s.bins, s.summary.mean, s.summary.rebin.error,
                 fmt_value_error(s.summary.mean, s.summary.rebin.error)});
  return t;
}

// Only reads the report, and sections without content are omitted. Problems met while writing
// files appear here only if the caller has added them to r first.
std::string text_report(const Report& r) {
  std::ostringstream o;
  const auto& P = r.params;
  o << "pqmc-analyze: run directory " << r.options.rundir.string() << "\n";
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

  if (!r.scalars.empty()) {
    o << "\nScalar observables\n"
         "  mean(error) and 'rebinned': error from the largest bin size that leaves >= 8 bins,\n"
         "  '+-': uncertainty of that error, tau_int in bins (0: independent bins);\n"
         "  std.err and jackknife assume independent bins.\n";
    o << "  " << pad("file", 15) << pad("bins", 7, true) << "  " << pad("mean(error)", 24)
      << pad("std.err", 10) << pad("jackknife", 10) << pad("rebinned", 10) << pad("+-", 5, true)
      << pad("tau_int", 11, true) << "  rebinning\n";
    for (const auto& s : r.scalars) {
      const auto& m = s.summary;
      o << "  " << pad(s.name, 15) << pad(std::to_string(m.bins), 7, true) << "  "
        << pad(fmt_value_error(m.mean, m.rebin.error), 24) << pad(err_text(m.std_error), 10)
        << pad(err_text(m.jackknife), 10) << pad(err_text(m.rebin.error), 10)
        << pad(pct_text(m.rebin), 5, true) << pad(tau_text(m.rebin), 11, true) << "  "
        << status_text(m.rebin.status) << "\n";
    }
    // Error against bin size, relative to bin size 1: a plateau means the error has converged.
    std::size_t levels = 0;
    // The header needs as many columns as the longest list of levels; a series with fewer levels
    // gets a shorter row.
    for (const auto& s : r.scalars) levels = std::max(levels, s.summary.rebin.levels.size());
    if (levels > 1) {
      o << "\nRebinning: error at bin size b divided by the error at b = 1 (a plateau means "
           "converged)\n  "
        << pad("b =", 15);
      // Column i is headed 2^i, so the levels must start at bin size 1 and double each time. A
      // different sequence of sizes would need the header taken from bin_size.
      for (std::size_t i = 0; i < levels; ++i)
        o << pad(std::to_string(std::size_t{1} << i), 7, true);
      o << "\n";
      for (const auto& s : r.scalars) {
        const auto& lv = s.summary.rebin.levels;
        o << "  " << pad(s.name, 15);
        // Each error is divided by that of the first level. A zero or undefined first error prints
        // "-" and avoids the division; lv[0] is read only inside the loop, hence never for an
        // empty list.
        for (const auto& l : lv)
          o << pad(lv[0].error > 0 ? fmt("%.2f", l.error / lv[0].error) : "-", 7, true);
        o << "\n";
      }
    }
  }

  if (!r.derived.empty()) {
    o << "\nDerived (jackknife over the bins; 'rebinned': jackknife over blocks of the largest "
         "bin size)\n";
    o << "  " << pad("name", 15) << pad("value(error)", 24) << pad("bias-corr.", 14)
      << pad("jackknife", 10) << pad("rebinned", 10) << pad("tau_int", 11, true) << "  "
      << pad("rebinning", 14) << "formula\n";
    // The value is the plain one, not the bias-corrected one, and the error in its brackets is the
    // rebinned one. The error from single bins has its own column for comparison.
    for (const auto& d : r.derived)
      o << "  " << pad(d.name, 15) << pad(fmt_value_error(d.jackknife.value, d.rebin.error), 24)
        << pad(g(d.jackknife.bias_corrected, 6), 14) << pad(err_text(d.jackknife.error), 10)
        << pad(err_text(d.rebin.error), 10) << pad(tau_text(d.rebin), 11, true) << "  "
        << pad(status_text(d.rebin.status), 14) << d.formula << "\n";
  }

  // The brief option drops only the per-point tables from the text. Errors, warnings and notes
  // still follow, and the JSON keeps every point.
  if (!r.options.brief) {
    for (const auto& l : r.labelled) {
      const std::size_t used = l.re.empty() ? 0 : l.re[0].bins;
      // Both the grid and the time-displaced files are labelled by momenta; only the real-space
      // files carry displacements.
      const bool momenta = l.kind != FileKind::realspace;
      o << "\n"
        << l.name << ": " << used << " bins, " << l.lq << (momenta ? " momenta" : " displacements")
        << (l.ncomp > 1 ? " x 4 orbital pairs" : " (orbital pair (1,1))")
        << "; mean(rebinned error)\n";
      o << "  "
        << (momenta ? pad("kx", 13) + pad("ky", 13)
                    : pad("ix", 5, true) + pad("iy", 5, true) + "  ")
        << (l.ncomp > 1 ? pad("pair", 7) : "") << pad("Re", 26) << "Im\n";
      for (std::size_t p = 0; p < l.lq; ++p)
        for (int c = 0; c < l.ncomp; ++c) {
          const std::size_t i = p * static_cast<std::size_t>(l.ncomp) + static_cast<std::size_t>(c);
          if (momenta)
            o << "  " << pad(g(l.labels[p][0], 6), 13) << pad(g(l.labels[p][1], 6), 13);
          else
            o << "  " << pad(std::to_string(std::lround(l.labels[p][0])), 5, true)
              << pad(std::to_string(std::lround(l.labels[p][1])), 5, true) << "  ";
          if (l.ncomp > 1) o << pad(pair_name(c), 7);
          o << pad(fmt_value_error(l.re[i].mean, l.re[i].rebin.error), 26)
            << fmt_value_error(l.im[i].mean, l.im[i].rebin.error) << "\n";
        }
    }
  }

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
  return o.str();
}

// Keeps the same keys whatever the run contains: values that are not known are stored as empty
// entries and lists without content as empty arrays, so a reader need not test for absent keys at
// the top level.
Json json_report(const Report& r) {
  Json j = Json::object();
  j.set("program", "pqmc-analyze");
  j.set("rundir", r.options.rundir.string());
  j.set("skip", r.options.skip);
  if (r.params) {
    const auto& p = *r.params;
    Json q = Json::object();
    q.set("beta", p.beta);
    q.set("ltrot", p.ltrot);
    q.set("ltrot_quench", p.ltrot_quench);
    q.set("nwrap", p.nwrap);
    q.set("rt1", p.rt1);
    q.set("rhub1", p.rhub1);
    q.set("rhub2", p.rhub2);
    q.set("rj", p.rj);
    q.set("nbin", p.nbin);
    q.set("nsweep", p.nsweep);
    q.set("ltau", p.ltau);
    q.set("ntdm", p.ntdm);
    q.set("nlx", p.nlx);
    q.set("nly", p.nly);
    q.set("itwist", p.itwist);
    q.set("twistx", p.twistx);
    q.set("n_sun", p.n_sun);
    q.set("ne", p.ne);
    j.set("parameters", std::move(q));
  } else {
    j.set("parameters", nullptr);
  }
  Json lat = Json::object();
  lat.set("lq", r.lq);
  // The shape can be unknown although lq is known, for instance when the labels form no recognised
  // grid and the parameters do not match.
  lat.set("nlx", r.shape ? Json(r.shape->nlx) : Json());
  lat.set("nly", r.shape ? Json(r.shape->nly) : Json());
  lat.set("source", r.lattice_source);
  j.set("lattice", std::move(lat));
  Json bins = Json::object();
  Json et = Json::object();
  et.set("common", r.bins_equal_time);
  et.set("used", r.used_equal_time);
  bins.set("equal_time", std::move(et));
  Json td = Json::object();
  td.set("common", r.bins_time_displaced);
  td.set("used", r.used_time_displaced);
  bins.set("time_displaced", std::move(td));
  j.set("bins", std::move(bins));

  Json sc = Json::array();
  for (const auto& s : r.scalars) {
    Json e = Json::object();
    e.set("file", s.name);
    // The count in the file before it was cut to the common number; "bins" below is what the
    // estimate used, after the warm-up was left out. With 21 bins in the file, 20 in common and 5
    // skipped, they read 21 and 15.
    e.set("bins_in_file", s.bins_in_file);
    e.set("bins", s.summary.bins);
    add_estimate(e, s.summary, true);
    sc.push(std::move(e));
  }
  j.set("scalars", std::move(sc));

  Json dv = Json::array();
  for (const auto& d : r.derived) {
    Json e = Json::object();
    e.set("name", d.name);
    e.set("formula", d.formula);
    e.set("bins", d.jackknife.blocks);
    e.set("value", d.jackknife.value);
    e.set("bias_corrected", d.jackknife.bias_corrected);
    e.set("jackknife", d.jackknife.error);
    e.set("error", d.rebin.error);
    e.set("error_uncertainty", d.rebin.error_uncertainty);
    e.set("tau_int", d.rebin.tau_int);
    e.set("tau_int_uncertainty", d.rebin.tau_uncertainty);
    e.set("convergence", to_string(d.rebin.status));
    e.set("convergence_p_value", d.rebin.levels.size() > 1 ? Json(d.rebin.p_value) : Json());
    Json lv = Json::array();
    // These levels are written out separately and have fewer keys than those of the scalars: the
    // uncertainties of the error and of tau_int are not listed per level.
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
  j.set("derived", std::move(dv));

  // The three arrays are set even when no file of the kind was analysed. Each pass picks its own
  // files, so the order within an array is that of r.labelled.
  for (FileKind kind : {FileKind::grid, FileKind::realspace, FileKind::tau}) {
    Json arr = Json::array();
    for (const auto& l : r.labelled) {
      if (l.kind != kind) continue;
      Json e = Json::object();
      e.set("file", l.name);
      e.set("bins_in_file", l.bins_in_file);
      e.set("bins", l.re.empty() ? std::size_t{0} : l.re[0].bins);
      e.set("points_per_bin", l.lq);
      Json pts = Json::array();
      for (std::size_t p = 0; p < l.lq; ++p) {
        Json pt = Json::object();
        Json lab = Json::array();
        // Displacements go out as integers under "r" and momenta as doubles under "k", so the key
        // tells a reader which kind of label follows.
        if (kind == FileKind::realspace) {
          lab.push(std::lround(l.labels[p][0]));
          lab.push(std::lround(l.labels[p][1]));
          pt.set("r", std::move(lab));
        } else {
          lab.push(l.labels[p][0]);
          lab.push(l.labels[p][1]);
          pt.set("k", std::move(lab));
        }
        // With one component the index is just p, and the estimates sit directly in the point;
        // with more they are nested under "pairs", and readers must handle both forms.
        if (l.ncomp == 1) {
          pt.set("re", estimate_json(l.re[p]));
          pt.set("im", estimate_json(l.im[p]));
        } else {
          Json pairs = Json::array();
          for (int c = 0; c < l.ncomp; ++c) {
            const std::size_t i =
                p * static_cast<std::size_t>(l.ncomp) + static_cast<std::size_t>(c);
            Json pe = Json::object();
            Json ab = Json::array();
            // Orbitals count from 1: c = 0, 1, 2, 3 become [1,1], [1,2], [2,1], [2,2].
            ab.push(c / 2 + 1);
            ab.push(c % 2 + 1);
            pe.set("orbitals", std::move(ab));
            pe.set("re", estimate_json(l.re[i]));
            pe.set("im", estimate_json(l.im[i]));
            pairs.push(std::move(pe));
          }
          pt.set("pairs", std::move(pairs));
        }
        pts.push(std::move(pt));
      }
      e.set("points", std::move(pts));
      arr.push(std::move(e));
    }
    j.set(kind == FileKind::grid        ? "grids"
          : kind == FileKind::realspace ? "realspace"
                                        : "time_displaced",
          std::move(arr));
  }
  auto strings = [](const std::vector<std::string>& v) {
    Json a = Json::array();
    for (const auto& s : v) a.push(s);
    return a;
  };
  j.set("missing", strings(r.missing));
  // Holds only the pictures written before this function is called, which is why analyze draws
  // them first.
  j.set("pictures", strings(r.pictures));
  j.set("errors", strings(r.errors));
  j.set("warnings", strings(r.warnings));
  j.set("notes", strings(r.notes));
  return j;
}

// Returns 2 for an unusable directory, 1 if there were no results or any entry in r.errors, and 0
// otherwise. Warnings and notes leave it at 0.
int analyze(const Options& o, std::ostream& out, std::ostream& err) {
  std::error_code ec;
  if (!fs::is_directory(o.rundir, ec)) {
    err << "pqmc-analyze: " << o.rundir.string() << " is not a directory\n";
    return 2;
  }
  Report r = build_report(o);
  // Tested before any output is made, so a wrong directory does not receive an analysis.json
  // without content.
  if (r.found.empty()) {
    err << "pqmc-analyze: no result file of a pqmc run in " << o.rundir.string()
        << " (expected files such as double, spin_tot, afmzzreal)\n";
    return 1;
  }
  const fs::path outdir = o.out ? *o.out : o.rundir;
  std::vector<std::string> written;
  // A failed write is added to r.errors and does not stop the remaining outputs. The path is
  // recorded only after write_atomically has returned, so the lists never name a file that failed.
  auto put = [&](const fs::path& p, const std::string& content, bool picture) {
    try {
      write_atomically(p, content);
      if (picture) r.pictures.push_back(p.string());
      written.push_back(p.string());
    } catch (const std::exception& e) {
      r.errors.push_back(e.what());
    }
  };
  // Only a directory given by --out is created; the run directory is known to exist.
  if (o.out) {
    fs::create_directories(outdir, ec);
    if (ec) r.errors.push_back("cannot create " + outdir.string() + ": " + ec.message());
  }
  // ec is still set if the output directory could not be created, and the pictures are then
  // skipped. The JSON is tried all the same, because --json may place it elsewhere.
  if (o.pictures && !ec) {
    MomentumMap m = spin_map(r);
    // An empty k is the sign from spin_map that the picture cannot be drawn.
    if (!m.k.empty())
      put(outdir / "spin_tot.svg", momentum_map_svg(m), true);
    else
      r.notes.push_back(
          "no spin_tot.svg: it needs spin_tot with complete bins and a known lattice");
    std::vector<Trace> t = traces(r);
    if (!t.empty())
      put(outdir / "trace.svg",
          trace_svg(t, o.skip, "Bin-by-bin values of the scalar files in " + shown_dir(o.rundir)),
          true);
  }
  const fs::path json = o.json ? *o.json : outdir / "analysis.json";
  // The JSON lists its own problems, so it is formed after every other output.
  put(json, json_report(r).dump(), false);
  // Comes after the JSON was written, so a failure of that write still shows up in the text, on
  // err and in the exit status.
  out << text_report(r);
  if (!written.empty()) out << "\nWritten: " << join(written) << "\n";
  for (const auto& e : r.errors) err << "pqmc-analyze: " << e << "\n";
  return r.errors.empty() ? 0 : 1;
}

// Printed to out for --help and to err after most command-line mistakes. The exit statuses and
// defaults listed here have to be kept in step with analyze, cli_main and Options.
std::string usage() {
  return "usage: pqmc-analyze [options] [RUNDIR]\n"
         "Estimates with error bars from the result files of a pqmc run in RUNDIR (default: the\n"
         "current directory): mean, standard error, jackknife and a rebinning analysis with the\n"
         "integrated autocorrelation time for every scalar file, mean and error per momentum or\n"
         "displacement for the grid and real-space files.\n"
         "\n"
         "options:\n"
         "  --skip K     leave out the first K bins of every file as warm-up (default 0)\n"
         "  --out DIR    write analysis.json, spin_tot.svg and trace.svg to DIR (default RUNDIR)\n"
         "  --json PATH  write the JSON summary to PATH instead\n"
         "  --no-svg     do not draw the pictures\n"
         "  --brief      print the scalar and derived tables only\n"
         "  -h, --help   print this text\n"
         "\n"
         "exit status: 0 success, 1 a file could not be read or written (the rest is still\n"
         "analysed and reported), 2 bad command line or RUNDIR not a directory.\n";
}

// Expects the arguments without the program name, since the first word that is not an option
// becomes the run directory. Bad input returns 2 before any file is read, and an option given
// twice keeps its last value.
int cli_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options o;
  bool have_dir = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i], value;
    bool has_value = false;
    // Splits at the first '=', so "--json=a=b" gives the value "a=b". Only words starting with
    // "--" are split, which leaves a directory name containing '=' whole.
    if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
      value = a.substr(a.find('=') + 1);
      a = a.substr(0, a.find('='));
      has_value = true;
    }
    // Takes the value after '=' if there was one, otherwise the next word, moving i forward so
    // that the main loop does not see it again. The next word is taken even if it starts with '-'.
    auto need = [&](std::string& v) {
      if (has_value) {
        v = value;
        return true;
      }
      if (i + 1 >= args.size()) {
        err << "pqmc-analyze: " << a << " needs a value\n" << usage();
        return false;
      }
      v = args[++i];
      return true;
    };
    if (a == "-h" || a == "--help") {
      out << usage();
      return 0;
    } else if (a == "--skip") {
      std::string v;
      if (!need(v)) return 2;
      long k = -1;
      // "--skip -3" reaches this test with v = "-3" and is refused here; the sign must be checked
      // before the cast below, which would make it a huge count.
      if (!parse_int_field(v, k) || k < 0) {
        err << "pqmc-analyze: --skip needs a non-negative integer, not \"" << v << "\"\n";
        return 2;
      }
      o.skip = static_cast<std::size_t>(k);
    } else if (a == "--json") {
      std::string v;
      if (!need(v)) return 2;
      o.json = v;
    } else if (a == "--out") {
      std::string v;
      if (!need(v)) return 2;
      o.out = v;
    } else if (a == "--no-svg" && !has_value) {
      o.pictures = false;
    } else if (a == "--brief" && !has_value) {
      o.brief = true;
    } else if (a.size() > 1 && a[0] == '-') {
      // Shows args[i] and not a, because a has lost its "=value" part by now.
      err << "pqmc-analyze: unknown option " << args[i] << "\n" << usage();
      return 2;
    } else if (!have_dir) {
      o.rundir = a;
      have_dir = true;
    } else {
      err << "pqmc-analyze: more than one run directory given (" << o.rundir.string() << ", " << a
          << ")\n"
          << usage();
      return 2;
    }
  }
  return analyze(o, out, err);
}

}  // namespace pqmc::analysis
