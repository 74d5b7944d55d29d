// pqmc-scan: one run directory per point of a parameter grid, made from a template paramC_sets,
// with seeds for every rank and a job list.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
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
};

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
  bool exists = false;     // the directory is there already
};

struct ScanPlan {
  std::vector<ScanPoint> points;
  std::size_t seed_spacing = 0;  // draws of the generator between neighbouring seeds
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
int scan_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
std::string scan_usage();

}  // namespace pqmc::study
