// The files of a run directory: inputs, configurations, journal, and the table of result files
// that the writers, the run journal and the analysis share.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace pqmc {

inline constexpr const char* paramc_file = "paramC_sets";  // run parameters
inline constexpr const char* seeds_file = "seeds";         // one seed per rank, random start
inline constexpr const char* confin_file = "confin";       // configuration a run starts from
inline constexpr const char* confout_file = "confout";     // configuration after the last bin
inline constexpr const char* confout_tmp_file = "confout.tmp";
inline constexpr const char* info_file = "info";  // run log
inline constexpr const char* journal_file = "pqmc.journal";
inline constexpr const char* journal_tmp_file = "pqmc.journal.tmp";
inline constexpr const char* lock_file = "pqmc.lock";  // held while a run works in the directory

// Layout of one bin's block in a result file.
enum class ResultKind {
  scalar,     // one real per line
  grid,       // per momentum: "kx ky", then `values` "(re,im)" (pairs, first index outer)
  realspace,  // per displacement: "ix iy" (integers), then `values` "(re,im)" (pairs)
  tau,        // per momentum: "kx ky", then norb^2 "(re,im)" (orbital pairs), slice t = 1
  tau_window,  // the tau block for every slice t = 1..ntdm + 1 of the window, in order
  samples,     // a line with the record count n, then n records "rank nt" and `values` reals
  weight       // one "(re,im)" per bin: the bin mean of the samples' reweighting factor
};

// Equal-time files are appended together at the end of every bin, the time-displaced ones right
// after them, and only with ltau = 1.
enum class ResultGroup { equal_time, time_displaced };

struct ResultFile {
  const char* name;
  ResultKind kind;
  ResultGroup group;
  int values = 1;  // "(re,im)" values per label record of the non-scalar layouts (reals per record
                   // after "rank nt" for samples, without the two of a reweighted run)
  bool reweighted_only = false;  // written only by a run that reweights its samples (sign = 1)
};

// Every result file in the order a bin appends them. A new result file is one line here plus
// its writer call (measure/output.cpp), which the output test holds to this order.
inline constexpr std::array<ResultFile, 50> result_file_table = {{
    {"den_tot", ResultKind::grid, ResultGroup::equal_time},
    {"spin_tot", ResultKind::grid, ResultGroup::equal_time},
    {"spinpm_tot", ResultKind::grid, ResultGroup::equal_time},
    {"onsite_tot", ResultKind::grid, ResultGroup::equal_time},
    {"density", ResultKind::scalar, ResultGroup::equal_time},
    {"double", ResultKind::scalar, ResultGroup::equal_time},
    {"AFMzz11", ResultKind::scalar, ResultGroup::equal_time},
    {"AFMzz12", ResultKind::scalar, ResultGroup::equal_time},
    {"AFMzz21", ResultKind::scalar, ResultGroup::equal_time},
    {"AFMzz22", ResultKind::scalar, ResultGroup::equal_time},
    {"AFMzz11deltaq", ResultKind::scalar, ResultGroup::equal_time},
    {"AFMzz12deltaq", ResultKind::scalar, ResultGroup::equal_time},
    {"AFMzz21deltaq", ResultKind::scalar, ResultGroup::equal_time},
    {"AFMzz22deltaq", ResultKind::scalar, ResultGroup::equal_time},
    {"AFMpm11", ResultKind::scalar, ResultGroup::equal_time},
    {"AFMpm12", ResultKind::scalar, ResultGroup::equal_time},
    {"AFMpm21", ResultKind::scalar, ResultGroup::equal_time},
    {"AFMpm22", ResultKind::scalar, ResultGroup::equal_time},
    {"AFMpm11deltaq", ResultKind::scalar, ResultGroup::equal_time},
    {"AFMpm12deltaq", ResultKind::scalar, ResultGroup::equal_time},
    {"AFMpm21deltaq", ResultKind::scalar, ResultGroup::equal_time},
    {"AFMpm22deltaq", ResultKind::scalar, ResultGroup::equal_time},
    {"spairm2", ResultKind::scalar, ResultGroup::equal_time},
    {"spairm3", ResultKind::scalar, ResultGroup::equal_time},
    {"cdw2", ResultKind::scalar, ResultGroup::equal_time},
    {"cdw3", ResultKind::scalar, ResultGroup::equal_time},
    {"afmzzreal", ResultKind::realspace, ResultGroup::equal_time, 4},
    {"afmpmreal", ResultKind::realspace, ResultGroup::equal_time, 4},
    {"ekin", ResultKind::scalar, ResultGroup::equal_time},
    {"ehub", ResultKind::scalar, ResultGroup::equal_time},
    {"eexch", ResultKind::scalar, ResultGroup::equal_time},
    {"etot", ResultKind::scalar, ResultGroup::equal_time},
    {"bond1", ResultKind::scalar, ResultGroup::equal_time},
    {"bond2", ResultKind::scalar, ResultGroup::equal_time},
    {"bond3", ResultKind::scalar, ResultGroup::equal_time},
    {"bond_tot", ResultKind::grid, ResultGroup::equal_time, 9},
    {"bondreal", ResultKind::realspace, ResultGroup::equal_time, 9},
    {"sunspin_tot", ResultKind::grid, ResultGroup::equal_time, 4},
    {"sunspinreal", ResultKind::realspace, ResultGroup::equal_time, 4},
    {"samples", ResultKind::samples, ResultGroup::equal_time, 11},
    {"reweight", ResultKind::weight, ResultGroup::equal_time, 1, true},
    {"dentau_tot", ResultKind::tau, ResultGroup::time_displaced, 4},
    {"spintau_tot", ResultKind::tau, ResultGroup::time_displaced, 4},
    {"spinpmtau_tot", ResultKind::tau, ResultGroup::time_displaced, 4},
    {"gtau_tot", ResultKind::tau, ResultGroup::time_displaced, 4},
    {"dentau_all", ResultKind::tau_window, ResultGroup::time_displaced, 4},
    {"spintau_all", ResultKind::tau_window, ResultGroup::time_displaced, 4},
    {"spinpmtau_all", ResultKind::tau_window, ResultGroup::time_displaced, 4},
    {"gtau_all", ResultKind::tau_window, ResultGroup::time_displaced, 4},
    {"reweight_tau", ResultKind::weight, ResultGroup::time_displaced, 1, true},
}};

// The first n names of the files of one layout, in table order.
template <std::size_t n>
constexpr std::array<const char*, n> result_names(ResultKind kind) {
  std::array<const char*, n> out{};
  std::size_t k = 0;
  for (const ResultFile& f : result_file_table)
    if (f.kind == kind && k < n) out[k++] = f.name;
  return out;
}

// Names of the files a bin appends to, in writing order: the equal-time files, and with
// ltau = 1 the time-displaced ones; those of a reweighted run only when `reweighted`.
std::vector<std::string> result_files(int ltau, bool reweighted = false);

}  // namespace pqmc
