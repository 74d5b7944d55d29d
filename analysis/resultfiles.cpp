// Readers for the result files of a pqmc run and for its parameter file paramC_sets.
#include "analysis/resultfiles.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace pqmc::analysis {

namespace {

// Returns the bytes of the file at p unchanged; display is just the name used in error messages.
// An empty file gives an empty text, which the text parsers below turn into a result without
// records rather than an error.
std::string read_whole(const std::filesystem::path& p, const std::string& display) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw ParseError(display + ": cannot open for reading");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw ParseError(display + ": read error");
  return std::move(ss).str();
}

// Walks the lines of a text, numbering them from 1 and dropping a carriage return.
class Lines {
 public:
  explicit Lines(std::string_view t) : text_(t) {}
  bool next(std::string_view& line) {
    // After the last line pos_ can be one past the end of the text, hence >= rather than ==. A
    // text that ends in a line feed yields no extra empty line.
    if (pos_ >= text_.size()) return false;
    std::size_t e = text_.find('\n', pos_);
    if (e == std::string_view::npos) e = text_.size();
    line = text_.substr(pos_, e - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The search found no line feed, so the line runs to the end of the text. For "1.5\n2.7" the
    // first line is not cut and the second is.
    cut_ = e == text_.size();
    pos_ = e + 1;
    ++no_;
    return true;
  }
  int number() const { return no_; }
  // The line last read is the file's last and has no line end: a write cut short by a stop.
  bool cut() const { return cut_; }

 private:
  bool cut_ = false;
  std::string_view text_;
  std::size_t pos_ = 0;
  int no_ = 0;
};

// Commas separate fields but are not blanks: trim must leave them in place, because inside
// "(re,im)" the comma is part of the value.
bool is_sep(char c) { return c == ' ' || c == '\t' || c == ','; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Free-format fields of one line: separated by blanks, tabs or commas.
std::vector<std::string_view> fields(std::string_view line) {
  // The views point into the caller's text, which must outlive them. Runs of separators merge, so
  // "3,, 4" gives the two fields "3" and "4" and no empty one between them.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_sep(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !is_sep(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Offending text for a message, shortened when long.
std::string quoted(std::string_view s) {
  s = trim(s);
  std::string t(s.substr(0, 60));
  if (s.size() > 60) t += "...";
  return "\"" + t + "\"";
}

// Declared noreturn, so the parsers can call it in a branch and go on as if the check had passed.
[[noreturn]] void bad_line(const std::string& display, int line, const std::string& what) {
  throw ParseError(display + ", line " + std::to_string(line) + ": " + what);
}

std::string fmt_pair(const std::array<double, 2>& v, bool integers) {
  std::ostringstream s;
  // 17 significant digits tell any two doubles apart, so two labels that differ by little more
  // than the tolerance do not print alike in the message.
  s.precision(17);
  if (integers)
    s << "(" << static_cast<long>(v[0]) << ", " << static_cast<long>(v[1]) << ")";
  else
    s << "(" << v[0] << ", " << v[1] << ")";
  return s.str();
}

}  // namespace

std::string_view to_string(ResultKind k) {
  switch (k) {
    case ResultKind::scalar:
      return "scalar";
    case ResultKind::grid:
      return "grid";
    case ResultKind::realspace:
      return "realspace";
    case ResultKind::tau:
      return "tau";
    case ResultKind::tau_window:
      return "tau_window";
    case ResultKind::samples:
      return "samples";
    case ResultKind::weight:
      return "weight";
  }
  return "?";
}

const std::vector<ResultFile>& analysed_result_files() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference. The order is that of result_file_table.
  static const std::vector<ResultFile> files = [] {
    std::vector<ResultFile> f;
    for (const ResultFile& r : result_file_table)
      if (r.kind != ResultKind::tau_window) f.push_back(r);
    return f;
  }();
  return files;
}

int values_per_label(ResultKind k) { return k == ResultKind::grid ? 1 : 4; }

bool parse_real_field(std::string_view s, double& v) {
  // from_chars accepts no leading plus, so it is stripped here. The minus test after it then
  // rejects "+-1", which would otherwise pass as -1.
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.front() == '-')) return false;
  // Fortran-style exponent letters D/d are read as E.
  char buf[64];
  // Longer fields are rejected rather than shortened, so at most 63 characters go into buf.
  if (s.size() >= sizeof buf) return false;
  std::size_t n = 0;
  for (char c : s) buf[n++] = (c == 'D' || c == 'd') ? 'e' : c;
  const char* end = buf + n;
  // "1.5D-3" arrives here as "1.5e-3". Success needs the whole field to be used and the value to
  // fit a double. With trailing characters, as in "1.5x", v has already been set to 1.5 although
  // the result is false, so callers must test the result first.
  auto [ptr, ec] = std::from_chars(buf, end, v, std::chars_format::general);
  return ec == std::errc() && ptr == end;
}

bool parse_int_field(std::string_view s, long& v) {
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.front() == '-')) return false;
  // Reading stops at the first character that is no digit, so "4.0" and "1e3" fail on the end test
  // instead of being taken as 4 and 1. A number too large for long fails through ec.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size();
}

bool parse_complex_field(std::string_view s, std::complex<double>& z) {
  s = trim(s);
  // The shortest valid form, "(1,2)", has five characters.
  if (s.size() < 5 || s.front() != '(' || s.back() != ')') return false;
  s = s.substr(1, s.size() - 2);
  // Exactly one comma is required, so "(1,2,3)" is refused. z is assigned after both parts have
  // been read and keeps its old value on failure.
  const std::size_t comma = s.find(',');
  if (comma == std::string_view::npos || s.find(',', comma + 1) != std::string_view::npos)
    return false;
  double re = 0, im = 0;
  if (!parse_real_field(trim(s.substr(0, comma)), re)) return false;
  if (!parse_real_field(trim(s.substr(comma + 1)), im)) return false;
  z = {re, im};
  return true;
}

ScalarFile parse_scalar_text(std::string_view text, const std::string& display) {
  ScalarFile f;
  Lines lines(text);
  std::string_view line;
  while (lines.next(line)) {
    auto fs = fields(line);
    if (fs.empty()) continue;  // blank line
    // Tested before the value is parsed, because a number cut short can still look valid: "0.1234"
    // may stop at "0.12". Such a line is recorded and dropped without an error. The blank test
    // comes first, so trailing blanks without a line end do not count as a cut line.
    if (lines.cut()) {
      f.cut_line = lines.number();
      break;
    }
    double v = 0;
    if (fs.size() != 1)
      bad_line(display, lines.number(),
               "expected one real value, found " + std::to_string(fs.size()) + " fields " +
                   quoted(line));
    if (!parse_real_field(fs[0], v))
      bad_line(display, lines.number(), "expected a real value, found " + quoted(line));
    // A nan or inf is noted by line number but still stored, so values keeps one entry per
    // complete line and stays aligned with lines.
    if (!std::isfinite(v)) f.nonfinite.push_back(lines.number());
    f.values.push_back(v);
    f.lines.push_back(lines.number());
  }
  return f;
}

WeightFile parse_weight_text(std::string_view text, const std::string& display) {
  WeightFile f;
  Lines lines(text);
  std::string_view line;
  while (lines.next(line)) {
    // Blank lines are found with trim, not fields, since commas belong to the value here.
    if (trim(line).empty()) continue;
    if (lines.cut()) {
      f.cut_line = lines.number();
      break;
    }
    std::complex<double> z;
    if (!parse_complex_field(trim(line), z))
      bad_line(display, lines.number(),
               "expected one complex value \"(re,im)\", found " + quoted(line));
    if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) f.nonfinite.push_back(lines.number());
    f.values.push_back(z);
    f.lines.push_back(lines.number());
  }
  return f;
}

// Works as a two-state machine steered by pending: at 0 the next non-blank line must be a label,
// otherwise it must be one of the pending complex values. With four values per label, a label sets
// pending to 4 and the fourth value brings it back to 0 and stores the point.
LabelledFile parse_labelled_text(std::string_view text, const std::string& display,
                                 ResultKind kind, int ncomp) {
  LabelledFile f;
  f.kind = kind;
  // A positive ncomp overrides the count that belongs to the kind; zero or less selects that
  // default.
  f.ncomp = ncomp > 0 ? ncomp : values_per_label(kind);
  const bool integers = kind == ResultKind::realspace;
  const std::string label_form = integers ? "a displacement line \"ix iy\" (two integers)"
                                          : "a momentum line \"kx ky\" (two reals)";
  Lines lines(text);
  std::string_view line;
  int pending = 0;  // complex values still expected for the current label
  int label_line = 0;
  std::array<double, 2> label{};
  // Values wait here until their label is complete, so an unfinished point never reaches f.values.
  std::vector<std::complex<double>> vals;
  while (lines.next(line)) {
    if (trim(line).empty()) continue;
    if (lines.cut()) {
      f.cut_line = lines.number();
      break;
    }
    if (pending == 0) {
      auto fs = fields(line);
      bool ok = fs.size() == 2;
      for (std::size_t i = 0; ok && i < 2; ++i) {
        if (integers) {
          long n = 0;
          ok = parse_int_field(fs[i], n);
          // Displacements are held as doubles too, so both kinds share one label type; the integer
          // parse has already refused a fraction.
          label[i] = static_cast<double>(n);
        } else {
          ok = parse_real_field(fs[i], label[i]);
        }
      }
      if (!ok)
        bad_line(display, lines.number(), "expected " + label_form + ", found " + quoted(line));
      label_line = lines.number();
      pending = f.ncomp;
      vals.clear();
    } else {
      std::complex<double> z;
      if (!parse_complex_field(line, z))
        bad_line(display, lines.number(),
                 "expected a complex value \"(re,im)\", found " + quoted(line));
      if (!std::isfinite(z.real()) || !std::isfinite(z.imag()))
        f.nonfinite.push_back(lines.number());
      vals.push_back(z);
      // Label, line number and values are stored together, which keeps values.size() equal to
      // labels.size() * ncomp. cut_into_bins relies on this when it computes offsets.
      if (--pending == 0) {
        f.labels.push_back(label);
        f.label_lines.push_back(label_line);
        f.values.insert(f.values.end(), vals.begin(), vals.end());
      }
    }
  }
  // Reached with values missing both when the text simply ends and when a cut line broke off the
  // loop. The unfinished label is reported through these two members and is absent from labels.
  if (pending != 0) {
    f.truncated_point = true;
    f.truncated_line = label_line;
  }
  return f;
}

ScalarFile read_scalar_file(const std::filesystem::path& p, const std::string& display) {
  // The text is a temporary that lives until this call ends. That is enough, because the parsed
  // result holds numbers and line numbers but no views into the text.
  return parse_scalar_text(read_whole(p, display), display);
}

WeightFile read_weight_file(const std::filesystem::path& p, const std::string& display) {
  return parse_weight_text(read_whole(p, display), display);
}

LabelledFile read_labelled_file(const std::filesystem::path& p, const std::string& display,
                                ResultKind kind, int ncomp) {
  return parse_labelled_text(read_whole(p, display), display, kind, ncomp);
}

std::optional<std::size_t> label_period(const LabelledFile& f) {
  // Exact comparison is meant: a label printed the same way parses to the same double. Labels A,
  // B, C, A give 3, while an empty or single-label file gives no period.
  for (std::size_t i = 1; i < f.labels.size(); ++i)
    if (f.labels[i] == f.labels[0]) return i;
  return std::nullopt;
}

BinnedFile cut_into_bins(const LabelledFile& f, std::size_t lq, const std::string& display) {
  BinnedFile b;
  b.ncomp = f.ncomp;
  b.lq = lq;
  // Checked before any use of lq, which is a divisor below.
  if (lq == 0) throw ParseError(display + ": no points per bin");
  const bool integers = f.kind == ResultKind::realspace;
  if (!integers && !f.labels.empty()) {
    const auto& k0 = f.labels[0];
    if (std::fabs(k0[0]) > 1e-12 || std::fabs(k0[1]) > 1e-12)
      bad_line(display, f.label_lines[0],
               "a bin must open with the zero momentum (0, 0), found " + fmt_pair(k0, false));
  }
  // Every later point is compared with its counterpart in bin 1, not in the bin before, so small
  // differences cannot add up from bin to bin. With lq = 4, point 9 is compared with point 1 (both
  // counted from 0). The points of an incomplete last bin are checked as well.
  for (std::size_t p = lq; p < f.labels.size(); ++p) {
    const auto& a = f.labels[p];
    const auto& r = f.labels[p % lq];
    // Displacements must match exactly. Momenta may differ by rounding, with a tolerance that
    // grows with the size of the label.
    const double tol = integers ? 0.0 : 1e-9 * (1.0 + std::fabs(r[0]) + std::fabs(r[1]));
    if (std::fabs(a[0] - r[0]) > tol || std::fabs(a[1] - r[1]) > tol)
      bad_line(display, f.label_lines[p],
               "label " + fmt_pair(a, integers) + " differs from point " +
                   std::to_string(p % lq + 1) + " of the first bin " + fmt_pair(r, integers) +
                   " (bins of " + std::to_string(lq) + " points expected)");
  }
  // Ten labels with lq = 4 give two bins and two tail points, or three if the file also ends
  // inside an eleventh point. That point is not in labels and so is added separately.
  b.bins = f.labels.size() / lq;
  b.tail_points = f.labels.size() % lq + (f.truncated_point ? 1 : 0);
  // A file shorter than one bin has fewer than lq labels; the minimum keeps the range inside the
  // vector.
  b.labels.assign(f.labels.begin(),
                  f.labels.begin() + static_cast<long>(std::min(lq, f.labels.size())));
  b.values.assign(
      f.values.begin(),
      f.values.begin() + static_cast<long>(b.bins * lq * static_cast<std::size_t>(f.ncomp)));
  return b;
}

namespace {

// Where each parameter of the table is held in RunParameters: entry i belongs to param_table[i].
struct ParamSlot {
  const char* name;
  double RunParameters::*real;
  long RunParameters::*integer;
};
// The order matters: the parser takes an index found in param_table and uses it here unchanged.
constexpr std::array<ParamSlot, param_table.size()> param_slots = {{
    {"beta", &RunParameters::beta, nullptr},
    {"ltrot", nullptr, &RunParameters::ltrot},
    {"ltrot_quench", nullptr, &RunParameters::ltrot_quench},
    {"nwrap", nullptr, &RunParameters::nwrap},
    {"rt1", &RunParameters::rt1, nullptr},
    {"rhub1", &RunParameters::rhub1, nullptr},
    {"rhub2", &RunParameters::rhub2, nullptr},
    {"rj", &RunParameters::rj, nullptr},
    {"nbin", nullptr, &RunParameters::nbin},
    {"nsweep", nullptr, &RunParameters::nsweep},
    {"ltau", nullptr, &RunParameters::ltau},
    {"ntdm", nullptr, &RunParameters::ntdm},
    {"nlx", nullptr, &RunParameters::nlx},
    {"nly", nullptr, &RunParameters::nly},
    {"itwist", nullptr, &RunParameters::itwist},
    {"twistx", &RunParameters::twistx, nullptr},
    {"n_sun", nullptr, &RunParameters::n_sun},
    {"ne", nullptr, &RunParameters::ne},
}};

// Checks name and type of every slot at compile time. Without it, a parameter inserted into the
// table could be read into its neighbour's member or through a null member pointer.
constexpr bool slots_follow_table() {
  for (std::size_t i = 0; i < param_table.size(); ++i) {
    const ParamSpec& s = param_table[i];
    const ParamSlot& m = param_slots[i];
    const bool real = s.type == ParamType::real;
    if (std::string_view(s.name) != m.name || (m.real != nullptr) != real ||
        (m.integer != nullptr) == real)
      return false;
  }
  return true;
}
static_assert(slots_follow_table(),
              "RunParameters must hold every parameter of core/params.hpp, in its order and type");

// Indices into param_table of the fields of record `rec`, in file order.
std::vector<std::size_t> record_fields(int rec) {
  std::vector<std::size_t> f;
  for (std::size_t i = 0; i < param_table.size(); ++i)
    if (param_table[i].record == rec) f.push_back(i);
  // Sorting by position means the table need not list the fields of a record in file order.
  std::stable_sort(f.begin(), f.end(), [](std::size_t a, std::size_t b) {
    return param_table[a].position < param_table[b].position;
  });
  return f;
}

}  // namespace

RunParameters parse_parameters_text(std::string_view text, const std::string& display) {
  RunParameters p;
  Lines lines(text);
  std::string_view line;
  std::vector<std::string_view> pending;  // fields of the current line not yet used
  std::size_t used = 0;
  // Each record is read from the next line on, over as many lines as needed; the rest of the
  // record's last line is ignored.
  for (int rec = 1; rec <= param_records; ++rec) {
    const std::vector<std::size_t> in_record = record_fields(rec);
    // The field names of the record, used in the message when the file ends too early.
    std::string layout;
    for (std::size_t i : in_record)
      layout += (layout.empty() ? "" : " ") + std::string(param_table[i].name);
    // Dropping the leftover fields makes used equal to pending.size(), so the next field has to
    // come from a new line. Without this, extra text after a record would be read as the start of
    // the next one.
    pending.clear();
    used = 0;
    for (std::size_t k = 0; k < in_record.size(); ++k) {
      // A loop rather than a single test, because a blank line yields no fields. It also lets a
      // record run over several lines: with "1 2" and then "3", the third field fetches the second
      // line. A last line without a line end is used like any other.
      while (used == pending.size()) {
        if (!lines.next(line))
          throw ParseError(display + ": record " + std::to_string(rec) + " (" + layout +
                           ") ends at the end of the file after " + std::to_string(k) + " of " +
                           std::to_string(in_record.size()) + " fields");
        pending = fields(line);
        used = 0;
      }
      const std::string_view tok = pending[used++];
      const ParamSpec& s = param_table[in_record[k]];
      const ParamSlot& m = param_slots[in_record[k]];
      const bool is_int = s.type == ParamType::integer;
      const bool ok =
          is_int ? parse_int_field(tok, p.*m.integer) : parse_real_field(tok, p.*m.real);
      if (!ok)
        bad_line(display, lines.number(),
                 "record " + std::to_string(rec) + ", field " + s.name + ": " + quoted(tok) +
                     " is not " + (is_int ? "an integer" : "a real number"));
    }
  }
  return p;
}

double parameter_value(const RunParameters& p, std::string_view name) {
  for (const ParamSlot& m : param_slots)
    if (name == m.name) return m.real ? p.*m.real : static_cast<double>(p.*m.integer);
  throw std::invalid_argument("no run parameter " + std::string(name));
}

RunParameters read_parameters(const std::filesystem::path& p, const std::string& display) {
  return parse_parameters_text(read_whole(p, display), display);
}

// Since a1.b1 = a2.b2 = 2 pi and a1.b2 = a2.b1 = 0, the grid momentum (i/nlx) b1 + (j/nly) b2
// gives back (i/nlx, j/nly).
std::array<double, 2> fractional(const std::array<double, 2>& k) {
  const double twopi = 2 * Lattice::pi;
  return {(k[0] * Lattice::a1[0] + k[1] * Lattice::a1[1]) / twopi,
          (k[0] * Lattice::a2[0] + k[1] * Lattice::a2[1]) / twopi};
}

std::optional<GridShape> grid_shape_from_momenta(const std::vector<std::array<double, 2>>& k) {
  if (k.empty()) return std::nullopt;
  constexpr double tol = 1e-6;
  // Maps a coordinate into [0, 1), so momenta that differ by a reciprocal lattice vector coincide:
  // -1/3 becomes 2/3. Rounding can turn a zero into -1e-17, which floor would lift to 1; the
  // tolerance sends it back to 0.
  auto wrap = [](double f) {
    f -= std::floor(f);
    return f > 1 - tol ? 0.0 : f;
  };
  // Distinct values of each fractional coordinate, in [0, 1).
  std::array<std::vector<double>, 2> distinct;
  for (const auto& q : k) {
    auto f = fractional(q);
    for (int d = 0; d < 2; ++d) {
      double v = wrap(f[d]);
      auto& s = distinct[d];
      if (std::none_of(s.begin(), s.end(), [&](double u) { return std::fabs(u - v) < tol; }))
        s.push_back(v);
    }
  }
  // Nine momenta with the coordinates 0, 1/3 and 2/3 in both directions give 3 x 3. The product
  // must equal the number of points, but that alone does not prove a grid, so the loop below
  // checks the points themselves.
  GridShape g{static_cast<long>(distinct[0].size()), static_cast<long>(distinct[1].size())};
  if (static_cast<std::size_t>(g.nlx * g.nly) != k.size()) return std::nullopt;
  std::set<std::pair<long, long>> seen;
  for (const auto& q : k) {
    auto f = fractional(q);
    double i = wrap(f[0]) * static_cast<double>(g.nlx), j = wrap(f[1]) * static_cast<double>(g.nly);
    // A coordinate times its grid length must be close to an integer. Coordinates 0 and 0.3 would
    // give length 2, but 0.3 * 2 = 0.6 is no grid index.
    if (std::fabs(i - std::round(i)) > 1e-5 || std::fabs(j - std::round(j)) > 1e-5)
      return std::nullopt;
    seen.insert({std::lround(i), std::lround(j)});
  }
  // Fewer distinct index pairs than points means that one occurs twice and another is absent.
  if (seen.size() != k.size()) return std::nullopt;
  return g;
}

std::optional<GridShape> grid_shape_from_cells(const std::vector<std::array<double, 2>>& r) {
  if (r.empty()) return std::nullopt;
  GridShape g;
  std::set<std::pair<long, long>> seen;
  for (const auto& c : r) {
    long ix = std::lround(c[0]), iy = std::lround(c[1]);
    // Cell labels count from 1, so a zero or negative coordinate rules out a grid.
    if (ix < 1 || iy < 1) return std::nullopt;
    g.nlx = std::max(g.nlx, ix);
    g.nly = std::max(g.nly, iy);
    seen.insert({ix, iy});
  }
  // With no duplicates and all cells inside 1..nlx by 1..nly, a count of nlx * nly means that no
  // cell is absent. The cells (1,1), (2,1), (1,2), (2,2) give 2 x 2; without the last one the
  // result is empty.
  if (seen.size() != r.size() || static_cast<std::size_t>(g.nlx * g.nly) != r.size())
    return std::nullopt;
  return g;
}

}  // namespace pqmc::analysis
