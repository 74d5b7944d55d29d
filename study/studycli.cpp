// pqmc-analyze over many runs and on the time-displaced windows.
#include "study/studycli.hpp"

#include <algorithm>
#include <cctype>
#include <ostream>
#include <sstream>
#include <system_error>

#include "analysis/cli.hpp"
#include "analysis/format.hpp"
#include "study/crossing.hpp"
#include "study/gaps.hpp"
#include "study/multirun.hpp"
#include "study/plot.hpp"
#include "study/scan.hpp"
#include "study/systematics.hpp"

namespace pqmc::analysis {

namespace fs = std::filesystem;

// Splits at the first colon, so a second one stays in the T2 part. "2:6" gives {2, 6}, while "6:2"
// and "2:2" fail the last comparison, and so does a NaN on either side. After a false return w may
// already hold a new T1, so callers must not use it.
bool parse_window(const std::string& text, std::pair<double, double>& w) {
  const auto c = text.find(':');
  if (c == std::string::npos) return false;
  return parse_real_field(text.substr(0, c), w.first) &&
         parse_real_field(text.substr(c + 1), w.second) && w.first >= 0 && w.second > w.first;
}

// The answer tells the command-line reader whether a value follows the option. A new option needs
// an entry here as well as in set_study_option, because a name missing here counts as an option of
// the one-run analysis.
int study_option(const std::string& a) {
  if (a == "--gaps" || a == "--beta-table" || a == "--dtau-extrapolation") return 1;
  if (a == "--format" || a == "--columns" || a == "--crossing" || a == "--vs" || a == "--window" ||
      a == "--skip-per-L")
    return 2;
  return 0;
}

// Tests each name in turn and returns true for a name it does not know, so study_option has to
// sort the names first. For the flags v is ignored.
bool set_study_option(const std::string& a, const std::string& v, StudyOptions& s,
                      std::ostream& err) {
  if (a == "--gaps") s.gaps = true;
  if (a == "--beta-table") s.beta_table = true;
  if (a == "--dtau-extrapolation") s.dtau_extrapolation = true;
  if (a == "--format") s.format = v;
  if (a == "--crossing") s.crossing = v;
  if (a == "--vs") s.vs = v;
  if (a == "--columns")
    for (std::size_t p = 0, q; p <= v.size(); p = q + 1) {
      // find gives npos after the last comma. Without the clamp to the text's length, q + 1 would
      // wrap to 0 and the loop would start again. For "etot,,ekin" p takes the values 0, 5 and 6,
      // and the empty piece at 5 is skipped. A repeated --columns adds to the list.
      q = std::min(v.find(',', p), v.size());
      if (q > p) s.columns.push_back(v.substr(p, q - p));
    }
  if (a == "--skip-per-L") {
    try {
      // The minimum of 0 admits entries such as "6:0", no warm-up bins at that size, where the
      // parser's default asks for at least 1. A later --skip-per-L replaces the whole map.
      s.skip_per_l = study::parse_per_l(v, "--skip-per-L", 0);
    } catch (const std::exception& e) {
      err << "pqmc-analyze: " << e.what() << "\n";
      return false;
    }
  }
  // emplace() puts a fresh pair in place for parse_window to fill, so a later --window replaces an
  // earlier one.
  if (a == "--window" && !parse_window(v, s.window.emplace())) {
    err << "pqmc-analyze: --window needs T1:T2 with 0 <= T1 < T2, not \"" << v << "\"\n";
    return false;
  }
  return true;
}

// --vs and --window do not count here, since they are read only along with --crossing and --gaps.
// An explicit "--format text" looks the same as the default and does not count either.
bool wants_study(const Options& o, const StudyOptions& s) {
  if (s.gaps || s.crossing || s.beta_table || s.dtau_extrapolation || s.dirs.size() > 1 ||
      !s.skip_per_l.empty() ||
      s.format != "text" || !s.columns.empty())
    return true;
  std::error_code ec;
  // A lone directory is a scan's root only if it has neither results nor a parameter file of its
  // own and runs are found below it. The search through the tree stands last, so it is made only
  // when the cheaper tests have passed.
  return s.dirs.size() == 1 && fs::is_directory(o.rundir, ec) && !holds_results(o.rundir) &&
         !fs::is_regular_file(o.rundir / paramc_file, ec) &&
         !find_run_directories(o.rundir).empty();
}

namespace {

// Makes a ratio's name usable inside a file name: "S_AFM_zz(0)" becomes "S_AFM_zz_0_", and a slash
// cannot lead into another folder. The cast is needed because isalnum is undefined for negative
// char values.
std::string file_piece(const std::string& s) {
  std::string o;
  for (char c : s)
    o += std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ? c : '_';
  return o;
}

// Prints the report even when it carries errors, which then only turn the exit status to 1. The
// pictures go to --out or, without it, into the run directory itself.
int gaps(const Options& o, const StudyOptions& s, std::ostream& out, std::ostream& err) {
  const GapReport g = gap_report(o.rundir, o.skip, s.window);
  out << gap_text(g);
  int status = g.errors.empty() ? 0 : 1;
  if (!o.pictures) return status;
  const fs::path dir = o.out ? *o.out : o.rundir;
  std::vector<std::string> written;
  // Catches per picture, so a failure with the first still lets the second be tried, and the
  // status remembers it.
  auto put = [&](const std::string& name, const XYPlot& p) {
    try {
      std::error_code ec;
      fs::create_directories(dir, ec);
      write_atomically(dir / name, xy_plot_svg(p));
      written.push_back((dir / name).string());
    } catch (const std::exception& e) {
      err << "pqmc-analyze: " << e.what() << "\n";
      status = 1;
    }
  };
  // smallest is an index into single_particle and is empty when no momentum gave a gap to show, in
  // which case this picture is left out.
  if (g.smallest) {
    const auto& m = g.single_particle[*g.smallest];
    put("gap_gtau.svg",
        gap_plot(m.fit, "ln tr G(k, tau) at k = (" + detail::g(m.fraction[0], 4) + ", " +
                            detail::g(m.fraction[1], 4) + "), the smallest gap"));
  }
  if (g.spin) put("gap_spin.svg", gap_plot(*g.spin, "ln S_AFM(Q = 0, tau) from spintau_all"));
  if (!written.empty()) out << "\nWritten: " << detail::join(written) << "\n";
  return status;
}

}  // namespace

// Checks the command line first and returns 2 before any run is loaded. Later failures to read or
// write give 1 but let the remaining output go on.
int analyze_study(const Options& o, const StudyOptions& s, std::ostream& out, std::ostream& err) {
  std::error_code ec;
  for (const auto& d : s.dirs.empty() ? std::vector<fs::path>{o.rundir} : s.dirs)
    if (!fs::is_directory(d, ec)) {
      err << "pqmc-analyze: " << d.string() << " is not a directory\n";
      return 2;
    }
  if (s.format != "text" && s.format != "csv" && s.format != "json") {
    err << "pqmc-analyze: --format takes text, csv or json, not \"" << s.format << "\"\n";
    return 2;
  }
  // --gaps takes precedence: with it the table, the crossings and the extrapolation are not made,
  // and it needs a single directory because gap_report works on one run.
  if (s.gaps) {
    if (s.dirs.size() > 1) {
      err << "pqmc-analyze: --gaps analyses one run directory\n";
      return 2;
    }
    return gaps(o, s, out, err);
  }
  // The runs: those below a root, or the directories given.
  std::vector<fs::path> dirs;
  std::optional<fs::path> root;
  // One directory without results or parameters of its own is searched for runs. Several
  // directories are each taken as a run, without a search below them. Only the search can leave
  // dirs empty, since the other branch has at least one entry.
  if (s.dirs.size() <= 1 && !holds_results(o.rundir) &&
      !fs::is_regular_file(o.rundir / paramc_file, ec)) {
    root = o.rundir;
    dirs = find_run_directories(o.rundir);
  } else {
    dirs = s.dirs.empty() ? std::vector<fs::path>{o.rundir} : s.dirs;
  }
  if (dirs.empty()) {
    err << "pqmc-analyze: no run directory below " << o.rundir.string() << "\n";
    return 1;
  }
  const MultiRun m = load_runs(dirs, o.skip, root, s.skip_per_l);
  const std::vector<std::string> cols = s.columns.empty() ? default_columns : s.columns;
  int status = m.errors.empty() ? 0 : 1;
  // Pictures go to --out, else to the scan's root, else to the current directory, because
  // separately given runs have no common root.
  const fs::path outdir = o.out ? *o.out : root ? *root : fs::path(".");
  std::vector<std::string> written;
  auto put = [&](const fs::path& p, const std::string& content) {
    try {
      fs::create_directories(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec);
      write_atomically(p, content);
      written.push_back(p.string());
    } catch (const std::exception& e) {
      err << "pqmc-analyze: " << e.what() << "\n";
      status = 1;
    }
  };
  // The three studies may be combined and are printed in this order. Any of them takes the place
  // of the table over runs, so --format does not change their output.
  if (s.crossing || s.beta_table || s.dtau_extrapolation) {
    if (s.crossing) {
      const std::string par = s.vs ? *s.vs : scanned_parameter(m);
      if (par.empty()) {
        err << "pqmc-analyze: --crossing needs --vs PARAMETER: the runs do not differ in exactly "
               "one parameter besides the lattice size\n";
        return 2;
      }
      std::vector<std::string> notes;
      const auto pts = ratio_points(m, *s.crossing, par, notes);
      CrossingStudy c = find_crossings(pts, *s.crossing, par);
      // The notes from collecting the points go ahead of those that find_crossings added itself,
      // following the order of the work.
      c.notes.insert(c.notes.begin(), notes.begin(), notes.end());
      out << crossing_text(c);
      if (o.pictures)
        put(outdir / ("crossing-" + file_piece(*s.crossing) + ".svg"),
            xy_plot_svg(crossing_plot(c)));
    }
    if (s.beta_table) out << beta_table(m, cols);
    if (s.dtau_extrapolation) {
      std::vector<std::string> notes;
      const auto ex = dtau_extrapolation(m, cols, notes);
      out << extrapolation_text(ex, notes);
    }
  } else if (s.format == "csv") {
    out << multirun_csv(m, cols);
  } else if (s.format == "json") {
    out << multirun_json(m, cols).dump();
  } else {
    out << multirun_text(m, cols);
  }
  // Both files are written whatever --format says, which governs standard output only.
  if (o.out && !s.crossing && !s.beta_table && !s.dtau_extrapolation) {
    put(*o.out / "runs.csv", multirun_csv(m, cols));
    put(*o.out / "runs.json", multirun_json(m, cols).dump());
  }
  // Left out for csv and json, where an extra line would spoil the output for a program that reads
  // it.
  if (!written.empty() && s.format == "text") out << "\nWritten: " << detail::join(written) << "\n";
  for (const auto& e : m.errors) err << "pqmc-analyze: " << e << "\n";
  return status;
}

// The default columns and picture names are typed out here by hand, so a change of default_columns
// or of the names in gaps() must be repeated in this text.
std::string study_usage() {
  return "\n"
         "several runs (several RUNDIRs, or the root of a scan: the run directories below it):\n"
         "  one row per run with its parameters and estimates\n"
         "  --format F        text (default), csv or json on standard output\n"
         "  --columns LIST    estimates shown (default etot,ekin,double,S_AFM_zz(0),R_AFM_zz,\n"
         "                   R_AFM_SUN,R_VBS); any scalar file or derived quantity\n"
         "  --out DIR         also write runs.csv and runs.json to DIR\n"
         "  --crossing R      crossings of the ratio R between consecutive sizes L = nlx, with\n"
         "                   jackknife errors, and the picture crossing-R.svg (in --out, the\n"
         "                   scan's root or .)\n"
         "  --vs P            the scanned parameter (default: the one that differs)\n"
         "  --skip-per-L L:K,...  warm-up bins per lattice size L = nlx (--skip for the others);\n"
         "                   pqmc-scan prints the recommended one\n"
         "  --beta-table      the estimates against beta (runs differing only in beta)\n"
         "  --dtau-extrapolation  value = a + b dtau^2 by weighted least squares\n"
         "the time-displaced windows of one run:\n"
         "  --gaps            single-particle gap (gtau_all) per momentum and spin gap at Q = 0\n"
         "                   (spintau_all): effective gaps and an exponential fit of the tail,\n"
         "                   pictures gap_gtau.svg and gap_spin.svg\n"
         "  --window T1:T2    the fit window in tau (default: chosen from the effective gaps)\n";
}

namespace {

// The options over many runs in the command line of the analysis of one run.
class StudyCommand final : public CliExtension {
 public:
  int option_kind(const std::string& name) const override { return study_option(name); }
  bool set_option(const std::string& name, const std::string& value,
                  std::ostream& err) override {
    return set_study_option(name, value, s_, err);
  }
  void add_directory(const fs::path& dir) override { s_.dirs.push_back(dir); }
  // Answers from what set_option and add_directory have gathered, so it is meaningful only after
  // the whole command line has been handed over.
  bool takes(const Options& o) const override { return wants_study(o, s_); }
  int run(const Options& o, std::ostream& out, std::ostream& err) override {
    return analyze_study(o, s_, out, err);
  }
  std::string usage() const override { return study_usage(); }

 private:
  // Filled by set_option and add_directory, then read by takes and run. Directories and columns
  // accumulate, so one object serves one command line.
  StudyOptions s_;
};

}  // namespace

// The extension is passed by pointer and lives on this stack frame, which outlasts the call; each
// call starts with empty options.
int analyze_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  StudyCommand study;
  return cli_main(args, out, err, &study);
}

}  // namespace pqmc::analysis
