// pqmc-scan: one run directory per point of a parameter grid, made from a template paramC_sets,
// with seeds for every rank and a job list.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/params.hpp"

namespace pqmc::study {

// One axis of the grid: the names it sets together (a parameter or option of core/params.hpp,
// "L" for nlx and nly, "dtau" for the slice length) and its values as written by the user.
struct Axis {
  std::vector<std::string> names;
  std::vector<std::string> values;
};

struct ScanOptions {
  std::filesystem::path template_file = "paramC_sets";
  std::filesystem::path root = "run/scan";
  std::vector<Axis> axes;            // outer axis first
  std::vector<Axis> sets;            // fixed values, one per axis
  std::optional<double> beta_per_l;  // beta = c L (L = nlx)
  std::optional<double> tau_max;     // ntdm from the window length in units of 1/t
  bool half_filling = true;          // ne = nlx nly unless ne is set explicitly
  int ranks = 1;                     // MPI ranks per run (seeds per directory)
  std::uint32_t seed = 1;            // start of the seed sequence (made odd)
  std::string mpirun = "mpirun";     // launcher as written into the job list
  std::string program = "pqmc";      // program as written into the job list
  bool add = false;                  // create only the missing directories
  bool dry_run = false;              // show the plan, write nothing
  // Statistics per lattice size L = nlx: sweeps per bin, bins, warm-up sweeps (the recommended
  // --skip of the analysis; default warmup_sweeps_per_l(L)). Every L of the grid needs an entry
  // of a map that is given.
  std::map<long, int> sweeps_per_l, bins_per_l, warmup_per_l;
  // pqmc-scan --continue: the run directories (or scan roots) to continue by `continue_nbin`
  // bins, or by bins_per_l of their L.
  std::vector<std::filesystem::path> continue_dirs;
  std::optional<int> continue_nbin;
};

// The scan's window of equal-time samples where neither the template nor the command line sets
// nwin: the slice boundaries within 0.5/t of the centre, nwin = round(0.5 / dtau), at most
// ltrot/2 - 1. At L = 9, U = 4, dtau = 0.1 (nwin = 5) this cut the errors of double, S_AFM(0),
// R_AFM and ekin by 2.4-3x for 16 % more time per sweep; in units of tau the gain and the
// relative cost stay the same at another dtau.
constexpr double window_half_width = 0.5;
int default_nwin(double dtau, int ltrot);
// The warm-up recommended where --warmup-per-L gives none: 2 L sweeps (a start for the eye on
// the trace pictures, which grows with the lattice as the equilibration does).
int warmup_sweeps_per_l(long L);
// Warm-up bins for a warm-up of `sweeps` in bins of `nsweep`: at least one.
int warmup_bins(int sweeps, int nsweep);
// {6: 2, 12: 4} -> "6:2,12:4", the form of --skip-per-L.
std::string skip_per_l_text(const std::map<long, int>& m);
// "6:50,12:8" -> {6: 50, 12: 8}; positive values, each L once. Throws pqmc::Error.
std::map<long, int> parse_per_l(const std::string& text, const std::string& option,
                                int minimum = 1);

// A parameter file's content: the records in param_table order and the options.
struct ParamValues {
  std::array<double, param_table.size()> p{};
  std::array<int, option_table.size()> opt{};
  double& operator[](std::string_view name) {
    return p[static_cast<std::size_t>(param_index(name))];
  }
  double operator[](std::string_view name) const {
    return p[static_cast<std::size_t>(param_index(name))];
  }
};
ParamValues read_template(const std::filesystem::path& file);
// Random numbers one chain of these parameters draws over its nbin x nsweep sweeps, counted as
// the program does (two per proposal of every site and bond field of every slice, two passes).
double planned_draws(const ParamValues& v);
// paramC_sets text: the three records with the program's number formats (reals by fmt_real, so
// that they read back exactly), each followed by the field names, then the options that differ
// from their defaults as "name = value".
std::string paramc_text(const ParamValues& v);

struct ScanPoint {
  std::string name;  // directory name below the root
  ParamValues values;
  double dtau = 0;  // beta / ltrot as it results
  double dtau_target = 0;
  std::vector<int> seeds;  // one per rank
  double planned_draws = 0;  // random numbers one chain draws (planned_draws)
  int skip = 0;              // warm-up bins recommended for the analysis
  bool exists = false;     // the directory is there already
};

struct ScanPlan {
  std::vector<ScanPoint> points;
  std::size_t seed_spacing = 0;  // draws of the generator between neighbouring seeds
  std::map<long, int> skip_per_l;  // the warm-up bins recommended per L
  bool scan_window = false;        // nwin set by the scan's default somewhere
  std::vector<std::string> notes;
};
// Every point of the grid with its derived values, checked against the program's rules; throws
// pqmc::Error naming the point for a value the program would reject.
ScanPlan plan_scan(const ScanOptions& s);

// `count` seeds of the generator seed <- 5^11 seed mod 2^31, odd (full period 2^29) and equally
// spaced on one of its cycles, starting from `start` (made odd): no two ranks' streams meet
// within `spacing` = 2^29 / count draws.
std::vector<int> spaced_seeds(std::size_t count, std::uint32_t start,
                              std::size_t* spacing = nullptr);
// seed * (5^11)^n mod 2^31: the seed after n draws.
std::uint32_t advance_seed(std::uint32_t seed, std::uint64_t n);

// A word for sh: unchanged if it holds only safe characters, otherwise in single quotes.
std::string shell_quote(std::string_view s);
// "cd DIR && MPIRUN -np P PROGRAM", DIR and PROGRAM quoted for sh.
std::string job_line(const std::filesystem::path& dir, const ScanOptions& s);

// The message refusing a root inside the folders of a pqmc source tree (found above the root:
// the folder with CMakeLists.txt, core/ and driver/main.cpp), or "" where the root may go. Below
// the top only run/, build*/ and folders that do not exist yet are allowed.
std::string source_tree_refusal(const std::filesystem::path& root);
// The command: plan, report, directories and job list. Exit status 0, 1 on a refusal or a
// failed write, 2 for a bad command line.
int run_scan(const ScanOptions& s, std::ostream& out, std::ostream& err);
// pqmc-scan --continue: every finished run of s.continue_dirs gets confout as its confin, nbin
// set to the further bins (the reader's rewrite of pqmc-resume), its run log kept by appending
// info to info.history, and a line in a new job list beside the runs (the line of the scan's own
// job list where one names the directory). Refuses, changing nothing, while any of them is
// running, stopped before its end (pqmc-resume finishes it), or has a confout other than the one
// its journal records. Exit status as run_scan.
int continue_runs(const ScanOptions& s, std::ostream& out, std::ostream& err);
int scan_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
std::string scan_usage();

}  // namespace pqmc::study
