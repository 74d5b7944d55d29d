// The analysis of one run as a command: its command line and the files it writes.
#include "analysis/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include "analysis/format.hpp"
#include "analysis/render.hpp"
#include "analysis/resultfiles.hpp"
#include "analysis/svg.hpp"
#include "core/durable.hpp"
#include "core/error.hpp"

namespace pqmc::analysis {

namespace fs = std::filesystem;
using detail::join;

namespace {

// The run directory as a reader of a picture would want it: absolute.
std::string shown_dir(const fs::path& d) {
  // The error_code overloads keep a path that cannot be resolved from throwing; the title of a
  // picture then shows the directory as it was given.
  std::error_code ec;
  fs::path a = fs::weakly_canonical(fs::absolute(d, ec), ec);
  return ec ? d.string() : a.string();
}

}  // namespace

void write_atomically(const fs::path& p, const std::string& content) {
  // A hidden name of this process's own, so that nothing is left looking like an output and two
  // analyses of one directory do not share a temporary file.
  const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  // For p = out/analysis.json in process 42 this is out/.analysis.json.tmp.42. Staying in the
  // directory of the output keeps the later rename within one directory, where it can replace the
  // old file in one step.
  const fs::path tmp = dir / ("." + p.filename().string() + ".tmp." + std::to_string(getpid()));
  // The messages name the output and the system's reason; core's name its temporary file. errno
  // still holds the reason in the handlers: on the way there core only forms its message, frees
  // memory and closes and removes the temporary file, which leave errno alone when they succeed.
  try {
    write_synced(tmp.string(), content);
  } catch (const pqmc::Error&) {
    // Copied before the message is built, since the string operations may allocate and change
    // errno.
    const int e = errno;
    throw std::runtime_error("cannot write " + p.string() + ": " + std::strerror(e));
  }
  try {
    rename_synced(tmp.string(), p.string());
  } catch (const pqmc::Error&) {
    // Saved before std::remove, which can set errno itself and would replace the reason of the
    // failed rename.
    const int e = errno;
    std::remove(tmp.c_str());
    throw std::runtime_error("cannot rename the new " + p.string() +
                             " into place: " + std::strerror(e));
  }
}

int analyze(const Options& o, std::ostream& out, std::ostream& err) {
  std::error_code ec;
  // With the error_code overload a path that cannot be examined also gives false, so it ends here
  // with status 2 like a plain file.
  if (!fs::is_directory(o.rundir, ec)) {
    err << "pqmc-analyze: " << o.rundir.string() << " is not a directory\n";
    return 2;
  }
  Report r = build_report(o);
  // Returning before any output is formed keeps a mistyped directory from receiving an
  // analysis.json.
  if (r.found.empty()) {
    err << "pqmc-analyze: no result file of a pqmc run in " << o.rundir.string()
        << " (expected files such as double, spin_tot, afmzzreal)\n";
    return 1;
  }
  const fs::path outdir = o.out ? *o.out : o.rundir;
  std::vector<std::string> written;
  // Turns a failed write into an entry of r.errors, so the remaining outputs are still tried and
  // the exit status becomes 1. A picture is recorded only after its write succeeded, so the JSON
  // lists no picture that was not written.
  auto put = [&](const fs::path& p, const std::string& content, bool picture) {
    try {
      write_atomically(p, content);
      if (picture) r.pictures.push_back(p.string());
      written.push_back(p.string());
    } catch (const std::exception& e) {
      r.errors.push_back(e.what());
    }
  };
  // ec decides below whether pictures are drawn. Without --out it is still clear from the
  // successful is_directory test. After a failed creation the pictures are skipped, but the JSON
  // is still tried because --json may point elsewhere.
  if (o.out) {
    fs::create_directories(outdir, ec);
    if (ec) r.errors.push_back("cannot create " + outdir.string() + ": " + ec.message());
  }
  if (o.pictures && !ec) {
    MomentumMap m = spin_map(r);
    if (!m.k.empty())
      put(outdir / "spin_tot.svg", momentum_map_svg(m), true);
    else
      r.notes.push_back(
          "no spin_tot.svg: it needs spin_tot with complete bins and a known lattice");
    // An empty map means that the run lacks something dimer_map needs; unlike spin_tot.svg, this
    // picture is then left out without a note.
    if (MomentumMap d = dimer_map(r); !d.k.empty())
      put(outdir / "bond_tot.svg", momentum_map_svg(d), true);
    if (std::any_of(r.tails.begin(), r.tails.end(), [](const TailResult& x) { return !x.constant; }))
      put(outdir / "tails.svg",
          survival_svg(r.tails, "Tails of the per-sample values in " + shown_dir(o.rundir)), true);
    if (r.kekule)
      put(outdir / "kekule.svg",
          kekule_angle_svg(*r.kekule, "Angle of the Kekule order parameter psi in " + shown_dir(o.rundir)),
          true);
    std::vector<Trace> t = traces(r);
    if (!t.empty())
      put(outdir / "trace.svg",
          trace_svg(t, o.skip, "Bin-by-bin values of the scalar files in " + shown_dir(o.rundir)),
          true);
  }
  // A path given with --json is used as it stands and is not taken relative to outdir.
  const fs::path json = o.json ? *o.json : outdir / "analysis.json";
  // The JSON lists its own problems, so it is formed after every other output.
  put(json, json_report(r).dump(), false);
  // Printed after the JSON was tried, so a failure to write it still appears in the Errors section
  // of the text.
  out << text_report(r);
  if (!written.empty()) out << "\nWritten: " << join(written) << "\n";
  for (const auto& e : r.errors) err << "pqmc-analyze: " << e << "\n";
  return r.errors.empty() ? 0 : 1;
}

std::string usage(const CliExtension* ext) {
  return "usage: pqmc-analyze [options] [RUNDIR]\n"
         "       pqmc-analyze [options] RUNDIR RUNDIR... | SCANROOT\n"
         "Estimates with error bars from the result files of a pqmc run in RUNDIR (default: the\n"
         "current directory): mean, standard error, jackknife and a rebinning analysis with the\n"
         "integrated autocorrelation time for every scalar file, mean and error per momentum or\n"
         "displacement for the grid and real-space files.\n"
         "\n"
         "options:\n"
         "  --skip K     leave out the first K bins of every file as warm-up (default 0)\n"
         "  --out DIR    write analysis.json and the pictures to DIR (default RUNDIR)\n"
         "  --json PATH  write the JSON summary to PATH instead\n"
         "  --no-svg     do not draw the pictures\n"
         "  --brief      print the scalar and derived tables, and one line per quantity whose\n"
         "               per-sample tail is flagged\n"
         "  --tails      with --brief: the detailed tables of the per-sample tails as well\n"
         "  -h, --help   print this text\n"
         "\n"
         "exit status: 0 success, 1 a file could not be read or written (the rest is still\n"
         "analysed and reported), 2 bad command line or RUNDIR not a directory.\n" +
         (ext ? ext->usage() : std::string());
}

int cli_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             CliExtension* ext) {
  Options o;
  bool have_dir = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i], value;
    bool has_value = false;
    // Splits --skip=5 into the name --skip and the value 5. Only the first equals sign separates,
    // so --out=a=b gives the value a=b. Words with a single dash are not split.
    if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
      value = a.substr(a.find('=') + 1);
      a = a.substr(0, a.find('='));
      has_value = true;
    }
    // Fetches the value of the current option: the part after the equals sign if there is one,
    // else the next word, which is consumed by advancing i. A missing word prints the usage and
    // gives false, and the callers return 2.
    auto need = [&](std::string& v) {
      if (has_value) {
        v = value;
        return true;
      }
      if (i + 1 >= args.size()) {
        err << "pqmc-analyze: " << a << " needs a value\n" << usage(ext);
        return false;
      }
      v = args[++i];
      return true;
    };
    if (a == "-h" || a == "--help") {
      out << usage(ext);
      return 0;
    } else if (a == "--skip") {
      std::string v;
      if (!need(v)) return 2;
      long k = -1;
      // The whole field has to parse and be non-negative before the cast to std::size_t below,
      // where -1 would turn into a huge count of bins.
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
      // A flag written with a value, such as --no-svg=1, does not enter this branch and goes on to
      // the later tests.
      o.pictures = false;
    } else if (a == "--brief" && !has_value) {
      o.brief = true;
    } else if (a == "--tails" && !has_value) {
      o.tails = true;
    } else if (const int kind = ext ? ext->option_kind(a) : 0;
               kind == 2 || (kind == 1 && !has_value)) {
      std::string v;
      // Only kind 2 fetches a value; a flag hands an empty v to set_option.
      if (kind == 2 && !need(v)) return 2;
      if (!ext->set_option(a, v, err)) return 2;
    } else if (a.size() > 1 && a[0] == '-') {
      // i has not moved in this branch, so args[i] is the word as typed, including a value after
      // an equals sign. A lone dash has length 1 and counts as a directory instead.
      err << "pqmc-analyze: unknown option " << args[i] << "\n" << usage(ext);
      return 2;
    } else {
      // o.rundir keeps the first directory, while the extension receives each of them, the first
      // included.
      if (!have_dir) o.rundir = a;
      have_dir = true;
      if (ext) ext->add_directory(a);
    }
  }
  // Asked only after the whole line is parsed, since the answer may depend on options and
  // directories in any order.
  if (ext && ext->takes(o)) return ext->run(o, out, err);
  return analyze(o, out, err);
}

}  // namespace pqmc::analysis
