// Test helpers: a fake run directory in pqmc's result-file layout, XML and JSON checkers.
#include "fake_run.hpp"

#include "study/studycli.hpp"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pqmc::analysis::testing {

namespace fs = std::filesystem;

// Order matters here. A name's index is the f passed to scalar_base, so "double" at index 1 has
// base (1 + 1)/8 = 0.25, and write_fake_run picks the single-precision files by index range.
// Inserting a name shifts the base of each name after it and may move that range.
const std::vector<std::string> scalar_names = {
    "density",       "double",        "AFMzz11",       "AFMzz12",       "AFMzz21",
    "AFMzz22",       "AFMzz11deltaq", "AFMzz12deltaq", "AFMzz21deltaq", "AFMzz22deltaq",
    "AFMpm11",       "AFMpm12",       "AFMpm21",       "AFMpm22",       "AFMpm11deltaq",
    "AFMpm12deltaq", "AFMpm21deltaq", "AFMpm22deltaq", "spairm2",       "spairm3",
    "cdw2",          "cdw3",          "ekin",          "ehub",          "eexch",
    "etot",          "bond1",         "bond2",         "bond3"};
// The index is the f of labelled_base and labelled_im, so reordering changes the expected values
// of the files that move.
const std::vector<std::string> labelled_names = {
    "den_tot",    "spin_tot",    "spinpm_tot",    "onsite_tot", "afmzzreal",
    "afmpmreal",  "bond_tot",    "bondreal",      "sunspin_tot", "sunspinreal",
    "dentau_tot", "spintau_tot", "spinpmtau_tot", "gtau_tot"};

// Linear search by name. An unknown name throws instead of yielding a default, so a misspelt file
// name in a test stops it at once. The returned reference points into the table itself.
const ResultFile& table_entry(const std::string& name) {
  for (const ResultFile& f : result_file_table)
    if (name == f.name) return f;
  throw std::runtime_error("no result file " + name);
}
bool is_cells(const std::string& name) { return table_entry(name).kind == ResultKind::realspace; }
int pairs_of(const std::string& name) { return table_entry(name).values; }

// The deviations are spaced by 1 and sum to zero, which is why the mean stays at the base: n = 3
// gives -1, 0, 1 and n = 2 gives -0.5, 0.5.
double deviation(int b, int n) { return b - (n - 1) / 2.0; }
double scalar_base(int f) { return (f + 1) / 8.0; }
// The coefficients are binary fractions, so these values carry no rounding of their own. File,
// point and pair each shift the result, which lets a test notice swapped indices: f = 1, point 2,
// pair 1 gives 0.5 + 0.5 - 0.125 = 0.875.
double labelled_base(int f, int point, int pair) { return 0.5 * f + 0.25 * point - 0.125 * pair; }
double labelled_im(int f, int point, int pair) {
  return -1.2345678901234567e-05 * (point + 1) + 1e-3 * pair * (f + 1);
}

// 17 significant digits are enough to read the same double back. "%g" drops the point from whole
// numbers, so 1 prints as "1" and becomes "1.0". The searched letters also cover exponents, "nan"
// and "inf", which must not get a suffix.
std::string real17(double x) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", x);
  if (!std::strpbrk(b, ".eEni")) std::strcat(b, ".0");
  return b;
}

// Nine significant digits bring a float back exactly; the suffix rule is that of real17.
static std::string real9(float x) {
  char b[40];
  std::snprintf(b, sizeof b, "%.9g", static_cast<double>(x));
  if (!std::strpbrk(b, ".eEni")) std::strcat(b, ".0");
  return b;
}

static std::string cplx(double re, double im) { return "(" + real17(re) + "," + real17(im) + ")"; }

// ix and iy count from 1, so (1, 1) is zero momentum. On a 2 x 2 grid (1, 2) gives f1 = 0, f2 =
// 0.5 and thus (0, 2 pi/sqrt(3)). The result is not folded back into any zone.
std::array<double, 2> grid_momentum(int ix, int iy, int nlx, int nly) {
  const double pi = 3.14159265358979323846, s3 = std::sqrt(3.0);
  const double b1[2] = {2 * pi, -2 * pi / s3}, b2[2] = {0, 4 * pi / s3};
  const double f1 = static_cast<double>(ix - 1) / nlx, f2 = static_cast<double>(iy - 1) / nly;
  return {f1 * b1[0] + f2 * b2[0], f1 * b1[1] + f2 * b2[1]};
}

// `dir` must already exist, because opening a stream does not create it. Each file is built in
// memory and written through a temporary stream, which is closed at the end of its statement, so
// tests can edit the files as soon as this returns.
void write_fake_run(const fs::path& dir, const FakeRun& run) {
  const int n = run.bins;
  const bool rw = !run.weights.empty();
  // Factor of bin b, which is 1 without weights, so both kinds of run share the formulas below.
  // The index is unchecked: a non-empty `weights` needs at least `bins` entries.
  auto fb = [&](int b) {
    return rw ? run.weights[static_cast<std::size_t>(b)] : std::complex<double>(1, 0);
  };
  for (std::size_t f = 0; f < scalar_names.size(); ++f) {
    std::string t;
    for (int b = 0; b < n; ++b) {
      const double v = fb(b).real() * (scalar_base(static_cast<int>(f)) + step * deviation(b, n));
      // Indices 2 to 21, AFMzz11 to cdw3. The weight is already in v, so rounding to float comes
      // after the product.
      const bool single = f >= 2 && f < 22;  // the structure factors
      t += (single ? real9(static_cast<float>(v)) : real17(v)) + "\n";
    }
    std::ofstream(dir / scalar_names[f]) << t;
  }
  for (std::size_t f = 0; f < labelled_names.size(); ++f) {
    const std::string& name = labelled_names[f];
    // The skipped file still uses up its f, so the values of a name do not depend on whether tau
    // is set.
    if (table_entry(name).group == ResultGroup::time_displaced && !run.tau) continue;
    const bool cells = is_cells(name);
    const int pairs = pairs_of(name);
    std::string t;
    for (int b = 0; b < n; ++b) {
      // The point number restarts in each bin, so every bin repeats the same labels and bases. It
      // grows with iy fastest, and readers of the expected values must count points the same way.
      int p = 0;
      for (int ix = 1; ix <= run.nlx; ++ix)
        for (int iy = 1; iy <= run.nly; ++iy, ++p) {
          if (cells) {
            t += std::to_string(ix) + " " + std::to_string(iy) + "\n";
          } else {
            auto k = grid_momentum(ix, iy, run.nlx, run.nly);
            t += real17(k[0]) + " " + real17(k[1]) + "\n";
          }
          for (int c = 0; c < pairs; ++c) {
            // The deviation enters the real part only, so without weights the imaginary part is
            // constant over the bins. A weight with an imaginary part mixes the two, and the
            // imaginary part then varies too.
            const std::complex<double> z =
                fb(b) * std::complex<double>(labelled_base(static_cast<int>(f), p, c) + step * deviation(b, n),
                                             labelled_im(static_cast<int>(f), p, c));
            t += cplx(z.real(), z.imag()) + "\n";
          }
        }
    }
    std::ofstream(dir / labelled_names[f]) << t;
  }
  // The per-sample trace: two records per bin, too few for a tail fit.
  std::string trace;
  // Each bin opens with its record count, 2, followed by two records that differ only in their
  // leading index. A record has seven fields; weights add the real and imaginary part of the bin's
  // factor.
  for (int b = 0; b < n; ++b) {
    trace += "2\n";
    const double f = fb(b).real();
    for (int r = 0; r < 2; ++r)
      trace += std::to_string(r) + " 60 " + real17(f * (0.125 + step * deviation(b, n))) + " " +
               real17(-1.5 * f) + " " + real17(0.5 * f) + " 0 -3.25" +
               (rw ? " " + real17(f) + " " + real17(fb(b).imag()) : std::string()) + "\n";
  }
  std::ofstream(dir / "samples") << trace;
  if (rw) {
    std::string w;
    for (int b = 0; b < n; ++b) w += cplx(fb(b).real(), fb(b).imag()) + "\n";
    std::ofstream(dir / "reweight") << w;
    if (run.tau) std::ofstream(dir / "reweight_tau") << w;
  }
  // The second record starts with the bin count and carries the tau switch as its third field. The
  // third record starts with the lattice and ends with the number of cells, 4 for 2 x 2.
  if (run.parameters)
    std::ofstream(dir / "paramC_sets")
        << "6.0 120 0 10 1.0 4.0 4.0 0.5\n"
        << n << " 10 " << (run.tau ? 1 : 0) << " 0\n"
        << run.nlx << " " << run.nly << " 1 0.01 2 " << run.nlx * run.nly << "\n";
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  // Inserting an empty or unopened buffer sets the fail bit of s, but s.str() still returns "", so
  // neither case needs a branch.
  s << in.rdbuf();
  return s.str();
}

// Both streams are captured as strings, so a test can check messages as well as the status. An
// exception leaving analyze_command passes through to the test.
Outcome invoke(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int rc = analyze_command(args, out, err);
  return {rc, out.str(), err.str()};
}

// A last line without a line end is returned like any other, so that difference is lost here.
// Writing the result back with write_lines ends every line.
std::vector<std::string> file_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> v;
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

void write_lines(const fs::path& p, const std::vector<std::string>& lines) {
  std::ofstream out(p, std::ios::trunc);
  for (const auto& l : lines) out << l << "\n";
}

void replace_line(const fs::path& p, int line, const std::string& text) {
  auto v = file_lines(p);
  if (line < 1 || line > static_cast<int>(v.size()))
    throw std::runtime_error("replace_line: no line " + std::to_string(line) + " in " + p.string());
  v[static_cast<std::size_t>(line - 1)] = text;
  write_lines(p, v);
}

// No line end is added, which lets a test leave a last line cut short. Whole lines must bring
// their own "\n".
void append_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::app) << text;
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa". An empty `what` matches at every position, giving text.size() + 1.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t c = 0;
  for (std::size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + 1)) ++c;
  return c;
}

TempDir::TempDir(const std::string& tag) {
  static std::atomic<int> serial{0};
  // The process id separates test programs running at the same time, and the counter separates
  // directories within one process, even when they share a tag.
  dir_ = fs::temp_directory_path() /
         ("pqmc-analysis-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
  // A process that was killed may have left a directory under a process id now in use again;
  // clearing it first keeps the new one empty.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing. A filesystem exception
  // leaving a destructor would end the test program.
  fs::remove_all(dir_, ec);
}

// ---- XML ------------------------------------------------------------------------------------

namespace {

// Recursive descent over one cursor, i_, which each method leaves just past what it accepted. A
// method returning false has set err_, and callers return at once, so the first problem is the one
// reported. The text is held by reference and must outlive the checker. DOCTYPE, CDATA and
// processing instructions other than a leading declaration are refused with "expected a name".
class XmlChecker {
 public:
  explicit XmlChecker(const std::string& s) : s_(s) {}

  std::string run() {
    if (s_.compare(0, 5, "<?xml") == 0) {
      auto e = s_.find("?>");
      if (e == std::string::npos) return at("unterminated XML declaration");
      i_ = e + 2;
    }
    misc();
    if (i_ >= s_.size() || s_[i_] != '<') return at("no root element");
    if (!element()) return err_;
    misc();
    if (i_ != s_.size()) return at("content after the root element");
    return "";
  }

 private:
  std::string at(const std::string& what) {
    int line = 1;
    // The line number is counted from the start only when a message is built, so the cursor needs
    // no line bookkeeping.
    for (std::size_t k = 0; k < i_ && k < s_.size(); ++k) line += s_[k] == '\n';
    return "line " + std::to_string(line) + ": " + what;
  }
  bool fail(const std::string& what) {
    err_ = at(what);
    return false;
  }
  void misc() {
    for (;;) {
      while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
      if (s_.compare(i_, 4, "<!--") == 0) {
        auto e = s_.find("-->", i_ + 4);
        i_ = e == std::string::npos ? s_.size() : e + 3;
      } else {
        return;
      }
    }
  }
  static bool name_start(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':';
  }
  static bool name_char(char c) {
    return name_start(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.';
  }
  bool name(std::string& out) {
    if (i_ >= s_.size() || !name_start(s_[i_])) return fail("expected a name");
    std::size_t b = i_;
    while (i_ < s_.size() && name_char(s_[i_])) ++i_;
    out = s_.substr(b, i_ - b);
    return true;
  }
  bool entity() {  // at '&'
    auto e = s_.find(';', i_);
    // The ';' may stand at most 10 characters after the '&', which leaves room for "&#x10FFFF;".
    // Without the limit, a bare '&' would pair with some distant ';' and the message would quote
    // all the text between.
    if (e == std::string::npos || e - i_ > 10) return fail("bare '&'");
    std::string r = s_.substr(i_ + 1, e - i_ - 1);
    bool ok = r == "amp" || r == "lt" || r == "gt" || r == "quot" || r == "apos";
    // Numeric references are checked for form only. "&#x41;" gives r = "#x41", whose digits start
    // at index 2; "&#x;" fails the length test below because no digit follows.
    if (!ok && r.size() > 1 && r[0] == '#') {
      ok = true;
      bool hex = r[1] == 'x';
      for (std::size_t k = hex ? 2 : 1; k < r.size(); ++k)
        ok = ok && (hex ? std::isxdigit(static_cast<unsigned char>(r[k]))
                        : std::isdigit(static_cast<unsigned char>(r[k])));
      ok = ok && r.size() > (hex ? 2u : 1u);
    }
    if (!ok) return fail("unknown entity &" + r + ";");
    i_ = e + 1;
    return true;
  }
  bool element() {  // at '<'
    ++i_;
    std::string tag;
    if (!name(tag)) return false;
    std::vector<std::string> attrs;
    for (;;) {
      // Remembering the position shows whether a blank was passed: <a b="1"c="2"> stops at c. The
      // test comes after the check for '/' and '>', since a tag may end without a blank.
      std::size_t before = i_;
      while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
      if (i_ >= s_.size()) return fail("unterminated tag <" + tag + ">");
      if (s_[i_] == '/' || s_[i_] == '>') break;
      if (i_ == before) return fail("attributes of <" + tag + "> must be separated by blanks");
      std::string a;
      if (!name(a)) return false;
      for (const auto& x : attrs)
        if (x == a) return fail("attribute " + a + " repeated in <" + tag + ">");
      attrs.push_back(a);
      if (i_ >= s_.size() || s_[i_] != '=') return fail("attribute " + a + " without '='");
      ++i_;
      if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\''))
        return fail("unquoted attribute " + a);
      const char q = s_[i_++];
      // Only the quote that opened the value ends it, so the other kind may appear inside.
      // entity() moves the cursor itself, hence the separate increment for plain characters.
      while (i_ < s_.size() && s_[i_] != q) {
        if (s_[i_] == '<') return fail("'<' in attribute " + a);
        if (s_[i_] == '&') {
          if (!entity()) return false;
        } else {
          ++i_;
        }
      }
      if (i_ >= s_.size()) return fail("unterminated attribute " + a);
      ++i_;
    }
    if (s_[i_] == '/') {
      if (s_.compare(i_, 2, "/>") != 0) return fail("stray '/' in <" + tag + ">");
      i_ += 2;
      return true;
    }
    ++i_;  // '>'
    for (;;) {
      if (i_ >= s_.size()) return fail("element <" + tag + "> not closed");
      // Comments and "</" must be tried before the plain '<', which would otherwise take them for
      // a child element.
      if (s_.compare(i_, 4, "<!--") == 0) {
        auto e = s_.find("-->", i_ + 4);
        if (e == std::string::npos) return fail("unterminated comment");
        i_ = e + 3;
      } else if (s_.compare(i_, 2, "</") == 0) {
        i_ += 2;
        std::string close;
        if (!name(close)) return false;
        // Each open element is one call on the stack, so a closing tag meets the innermost one:
        // <a><b></a> fails with "</a> closes <b>".
        if (close != tag) return fail("</" + close + "> closes <" + tag + ">");
        while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
        if (i_ >= s_.size() || s_[i_] != '>') return fail("bad closing tag </" + close);
        ++i_;
        return true;
      } else if (s_[i_] == '<') {
        if (!element()) return false;
      } else if (s_[i_] == '&') {
        if (!entity()) return false;
      } else {
        // Unsigned, because with a signed char the bytes of UTF-8 text would be negative and fail
        // the test for control characters.
        const unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c < 0x20 && c != '\n' && c != '\t' && c != '\r') return fail("control character");
        ++i_;
      }
    }
  }

  const std::string& s_;
  std::size_t i_ = 0;
  std::string err_;
};

// Same scheme as XmlChecker: one cursor, the first error kept, and the text held by reference.
// Messages give a byte offset counted from 0.
class JsonChecker {
 public:
  explicit JsonChecker(const std::string& s) : s_(s) {}
  std::string run() {
    ws();
    if (!value()) return err_;
    ws();
    if (i_ != s_.size()) return at("content after the value");
    return "";
  }

 private:
  std::string at(const std::string& w) { return "offset " + std::to_string(i_) + ": " + w; }
  bool fail(const std::string& w) {
    err_ = at(w);
    return false;
  }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r'))
      ++i_;
  }
  // What follows the word is not looked at here; in "truex" the x is left for the caller to
  // refuse.
  bool lit(const char* w) {
    const std::size_t n = std::strlen(w);
    if (s_.compare(i_, n, w) != 0) return fail("bad literal");
    i_ += n;
    return true;
  }
  bool digits() {
    std::size_t b = i_;
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    return i_ > b || fail("expected digits");
  }
  bool number() {
    // value() calls this only at '-' or a digit, so the first index needs no bounds check.
    if (s_[i_] == '-') ++i_;
    // A leading zero stands alone: in "012" only the 0 is taken, and run() then reports content
    // after the value at offset 1.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }
  bool string() {
    ++i_;
    while (i_ < s_.size() && s_[i_] != '"') {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c < 0x20) return fail("control character in a string");
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) break;
        if (s_[i_] == 'u') {
          for (int k = 1; k <= 4; ++k)
            if (i_ + k >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_ + k])))
              return fail("bad \\u escape");
          // This lands on the last hex digit, and the shared increment below steps past it, as it
          // does for one-letter escapes.
          i_ += 4;
        } else if (!std::strchr("\"\\/bfnrt", s_[i_])) {
          return fail("bad escape");
        }
      }
      ++i_;
    }
    if (i_ >= s_.size()) return fail("unterminated string");
    ++i_;
    return true;
  }
  bool value() {
    if (i_ >= s_.size()) return fail("expected a value");
    const char c = s_[i_];
    if (c == '{' || c == '[') {
      // Objects and arrays share one loop and differ in the closing bracket and the key. The empty
      // case is settled before the loop, so a value is required after each comma: "[1,]" fails at
      // the ']'.
      const char close = c == '{' ? '}' : ']';
      ++i_;
      ws();
      if (i_ < s_.size() && s_[i_] == close) {
        ++i_;
        return true;
      }
      for (;;) {
        ws();
        if (c == '{') {
          if (i_ >= s_.size() || s_[i_] != '"') return fail("expected a key");
          if (!string()) return false;
          ws();
          if (i_ >= s_.size() || s_[i_] != ':') return fail("expected ':'");
          ++i_;
          ws();
        }
        if (!value()) return false;
        ws();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < s_.size() && s_[i_] == close) {
          ++i_;
          return true;
        }
        return fail("expected ',' or a closing bracket");
      }
    }
    if (c == '"') return string();
    if (c == 't') return lit("true");
    if (c == 'f') return lit("false");
    if (c == 'n') return lit("null");
    if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) return number();
    return fail(std::string("unexpected character '") + c + "'");
  }

  const std::string& s_;
  std::size_t i_ = 0;
  std::string err_;
};

}  // namespace

// The checker lives only for this expression and returns its message by value, so its reference to
// `text` cannot dangle.
std::string xml_problem(const std::string& text) { return XmlChecker(text).run(); }
std::string json_problem(const std::string& text) { return JsonChecker(text).run(); }

}  // namespace pqmc::analysis::testing
