// Readers for the result files of a pqmc run and for its parameter file paramC_sets.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/params.hpp"

namespace pqmc::analysis {

// A malformed record; the message names the file and the line.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The result files, their block layouts (ResultKind) and bin groups (ResultGroup) are those of
// the program's table in core/files.hpp.
std::string_view to_string(ResultKind k);

// The result files the analysis reads, in the order a bin appends them: every file of the table
// but the time-displaced windows (*_all), whose blocks per slice it does not use. The weight
// files (reweight, reweight_tau) are among them; only a reweighted run writes them.
const std::vector<ResultFile>& analysed_result_files();
// Complex values per label record: 1 for grid files, 4 (orbital pairs) otherwise.
int values_per_label(ResultKind k);

// Number readers for one field of text (no surrounding blanks). Reals accept decimal and
// exponent forms with E or D, a leading sign, inf and nan. They return false on anything else.
bool parse_real_field(std::string_view s, double& v);
bool parse_int_field(std::string_view s, long& v);
// "(re,im)" with optional blanks around the parts.
bool parse_complex_field(std::string_view s, std::complex<double>& z);

// One file read into records, before it is cut into bins.
struct ScalarFile {
  std::vector<double> values;  // one per bin
  std::vector<int> lines;      // line number of each value
  int cut_line = 0;            // a last line without its line end (cut by a stop): not a bin
  std::vector<int> nonfinite;  // lines holding nan or inf
};

// A weight file (reweight, reweight_tau): one "(re,im)" per bin, the bin mean of the samples'
// factor f.
struct WeightFile {
  std::vector<std::complex<double>> values;  // one per bin
  std::vector<int> lines;
  int cut_line = 0;            // a last line without its line end: not a bin
  std::vector<int> nonfinite;  // lines holding nan or inf
};

// A label record (momentum or displacement) with the complex values that follow it.
struct LabelledFile {
  ResultKind kind = ResultKind::grid;
  int ncomp = 1;                              // complex values per label
  std::vector<std::array<double, 2>> labels;  // every label record of the file, in order
  std::vector<int> label_lines;               // line number of each label record
  std::vector<std::complex<double>> values;   // ncomp per complete label record
  bool truncated_point = false;               // the file ends inside a label's values
  int truncated_line = 0;                     // line of that last, incomplete label record
  int cut_line = 0;             // a last line without its line end (cut by a stop): left out
  std::vector<int> nonfinite;   // lines holding nan or inf
};

// Whole-file readers; a malformed line throws ParseError naming `display` and the line.
ScalarFile read_scalar_file(const std::filesystem::path& p, const std::string& display);
LabelledFile read_labelled_file(const std::filesystem::path& p, const std::string& display,
                                ResultKind kind, int ncomp = 0);
WeightFile read_weight_file(const std::filesystem::path& p, const std::string& display);
// The same on text already in memory (tests, and the readers above).
WeightFile parse_weight_text(std::string_view text, const std::string& display);
ScalarFile parse_scalar_text(std::string_view text, const std::string& display);
LabelledFile parse_labelled_text(std::string_view text, const std::string& display,
                                 ResultKind kind, int ncomp = 0);

// Points per bin suggested by the data: the distance to the first repetition of the first label
// (the zero momentum, or the displacement (1, 1), opens every bin). Empty if it never repeats.
std::optional<std::size_t> label_period(const LabelledFile& f);

// A labelled file cut into bins of lq points.
struct BinnedFile {
  std::vector<std::array<double, 2>> labels;  // lq labels of bin 1
  int ncomp = 1;
  std::size_t lq = 0;
  std::size_t bins = 0;         // complete bins
  std::size_t tail_points = 0;  // points of an incomplete last bin (dropped)
  // values[(bin * lq + point) * ncomp + c]
  std::vector<std::complex<double>> values;
  std::complex<double> value(std::size_t bin, std::size_t point, int c) const {
    return values[(bin * lq + point) * static_cast<std::size_t>(ncomp) +
                  static_cast<std::size_t>(c)];
  }
};
// Cuts into bins of lq points; every bin must repeat the labels of bin 1 (ParseError naming the
// line otherwise), and momentum files must open with the zero momentum.
BinnedFile cut_into_bins(const LabelledFile& f, std::size_t lq, const std::string& display);

// The run parameters of paramC_sets, read through the program's table of its records
// (core/params.hpp): free-format records (blanks or commas between fields, a record may span
// lines, the rest of a record's last line is ignored). A parameter added to the table needs a
// member here and its line in the binding of resultfiles.cpp, which a compile-time check demands.
struct RunParameters {
  double beta = 0, rt1 = 0, rhub1 = 0, rhub2 = 0, rj = 0, twistx = 0;
  long ltrot = 0, ltrot_quench = 0, nwrap = 0;
  long nbin = 0, nsweep = 0, ltau = 0, ntdm = 0;
  long nlx = 0, nly = 0, itwist = 0, n_sun = 0, ne = 0;
};
RunParameters parse_parameters_text(std::string_view text, const std::string& display);
RunParameters read_parameters(const std::filesystem::path& p, const std::string& display);
// Value of the parameter of that name in the table (integers exactly as doubles).
double parameter_value(const RunParameters& p, std::string_view name);

// Momentum-grid geometry of the triangular Bravais lattice: a1 = (1, 0), a2 = (1/2, sqrt(3)/2),
// b1 = (2 pi, -2 pi / sqrt(3)), b2 = (0, 4 pi / sqrt(3)); grid k = (i/nlx) b1 + (j/nly) b2.
struct Lattice {
  static constexpr double pi = 3.14159265358979323846;
  static constexpr std::array<double, 2> a1{1.0, 0.0};
  static constexpr std::array<double, 2> a2{0.5, 0.86602540378443864676};
  static constexpr std::array<double, 2> b1{2 * pi, -2 * pi / 1.73205080756887729353};
  static constexpr std::array<double, 2> b2{0.0, 4 * pi / 1.73205080756887729353};
};
// Fractional coordinates (k.a1, k.a2)/(2 pi) of a momentum in the basis b1, b2.
std::array<double, 2> fractional(const std::array<double, 2>& k);

struct GridShape {
  long nlx = 0, nly = 0;
};
// nlx, nly from the momenta of one complete bin (the distinct fractional coordinates); empty
// when they do not form an nlx x nly grid.
std::optional<GridShape> grid_shape_from_momenta(const std::vector<std::array<double, 2>>& k);
// nlx, nly from the displacement labels of one bin (their largest coordinates).
std::optional<GridShape> grid_shape_from_cells(const std::vector<std::array<double, 2>>& r);

}  // namespace pqmc::analysis
