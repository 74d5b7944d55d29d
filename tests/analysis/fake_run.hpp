// Test helpers: a fake run directory in the exact text layout of pqmc's result files, and
// well-formedness checkers for the XML and JSON that pqmc-analyze writes.
#pragma once

#include "core/files.hpp"

#include <array>
#include <complex>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace pqmc::analysis::testing {

// Known bin values, so that means and errors follow by hand. Bin b (0-based) of n holds
// base + step d(b, n) with d = b - (n - 1)/2: the mean is base, the standard error
// step sqrt((n + 1) / 12). Scalar file f (position among the 22 scalar files in the order
// written) has base (f + 1)/8 and step 1/16, exact in single precision; labelled file f
// (position among den_tot, spin_tot, spinpm_tot, onsite_tot, afmzzreal, afmpmreal,
// dentau_tot, spintau_tot, spinpmtau_tot, gtau_tot) has real parts labelled_base + d/16 and
// imaginary parts labelled_im, the same in every bin.
double deviation(int b, int n);
double scalar_base(int f);
inline constexpr double step = 1.0 / 16;
double labelled_base(int f, int point, int pair);
double labelled_im(int f, int point, int pair);
extern const std::vector<std::string> scalar_names, labelled_names;
// Layout of a labelled file from the table of result files.
bool is_cells(const std::string& name);
int pairs_of(const std::string& name);

struct FakeRun {
  int nlx = 2, nly = 2;
  int bins = 3;
  bool tau = false;        // also write the four time-displaced files
  bool parameters = true;  // write paramC_sets (with the same nlx, nly and bins)
  // A reweighted run (sign = 1) when not empty: the bin means of f, one per bin (written to
  // reweight, and to reweight_tau with tau); every file then holds f times the values above in
  // bin b (complex files the complex product, real files its real part, a structure factor
  // still rounded to single precision after the product), and the trace its 7-value records.
  std::vector<std::complex<double>> weights{};
};
// Writes every result file (and paramC_sets) into `dir`, in the writers' formats (the per-sample
// trace with two records per bin):
// reals "%.17g", single-precision structure factors "%.9g", complex "(re,im)".
void write_fake_run(const std::filesystem::path& dir, const FakeRun& run);

// Line-level edits of a written file (1-based line numbers).
std::vector<std::string> file_lines(const std::filesystem::path& p);
void write_lines(const std::filesystem::path& p, const std::vector<std::string>& lines);
void replace_line(const std::filesystem::path& p, int line, const std::string& text);
void append_text(const std::filesystem::path& p, const std::string& text);

// Grid momentum of cell (ix, iy): ((ix-1)/nlx) b1 + ((iy-1)/nly) b2.
std::array<double, 2> grid_momentum(int ix, int iy, int nlx, int nly);
std::string real17(double x);

// Empty string when `text` is well-formed XML (one root element, balanced tags, quoted
// attributes, valid entity references); otherwise what is wrong and where.
std::string xml_problem(const std::string& text);
// Empty string when `text` is one valid JSON value; otherwise what is wrong and where.
std::string json_problem(const std::string& text);
std::size_t count(const std::string& text, const std::string& what);

// A fresh, empty directory under the system's temporary directory, removed at destruction.
// Whole file as text ("" when missing).
std::string slurp(const std::filesystem::path& p);

// pqmc-analyze's command line run in this process.
struct Outcome {
  int status;
  std::string out, err;
};
Outcome invoke(const std::vector<std::string>& args);

class TempDir {
 public:
  explicit TempDir(const std::string& tag);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace pqmc::analysis::testing
