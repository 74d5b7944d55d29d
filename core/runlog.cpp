// Number formats and the run log.
#include "core/runlog.hpp"

#include <cstdio>
#include <cstring>

#include "core/error.hpp"

namespace pqmc {

// Standard error comes first and is flushed, so the message gets out even where no log is open and
// line() returns without writing.
void RunLog::tell(const std::string& text) {
  std::fprintf(stderr, "pqmc: %s\n", text.c_str());
  std::fflush(stderr);
  line(text);
}

// 17 significant digits let a double read back exactly: 0.1 gives 0.10000000000000001.
std::string fmt_real(double x) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  // Keep reals recognisable as reals: 0 -> 0.0, 2 -> 2.0 (inf/nan stay as printed).
  if (!std::strpbrk(buf, ".eEni")) std::strcat(buf, ".0");
  return buf;
}

// Widening to double is exact, and nine digits identify a float.
std::string fmt_float(float x) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(x));
  if (!std::strpbrk(buf, ".eEni")) std::strcat(buf, ".0");
  return buf;
}

std::string fmt_cplx(std::complex<double> z) {
  return "(" + fmt_real(z.real()) + "," + fmt_real(z.imag()) + ")";
}

void RunLog::open(const std::string& path) {
  file_.open(path, std::ios::out | std::ios::trunc);
  // Failing before out_ is set leaves the log inactive.
  if (!file_) fail("cannot open run log " + path + " for writing");
  out_ = &file_;
}

std::string fmt_short(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", x);
  return buf;
}

}  // namespace pqmc
