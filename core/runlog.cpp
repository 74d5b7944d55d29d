// Number formats and the run log.
#include "core/runlog.hpp"

#include <cstdio>
#include <cstring>

#include "core/error.hpp"

namespace pqmc {

void RunLog::tell(const std::string& text) {
  std::fprintf(stderr, "pqmc: %s\n", text.c_str());
  std::fflush(stderr);
  // Does nothing on a rank without a log, where the text still reaches standard error.
  line(text);
}

std::string fmt_real(double x) {
  char buf[40];
  // 17 significant digits let a double be read back exactly: 0.1 prints as 0.10000000000000001.
  std::snprintf(buf, sizeof buf, "%.17g", x);
  // Keep reals recognisable as reals: 0 -> 0.0, 2 -> 2.0 (inf/nan stay as printed).
  if (!std::strpbrk(buf, ".eEni")) std::strcat(buf, ".0");
  return buf;
}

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
  if (!file_) fail("cannot open run log " + path + " for writing");
  // Reached only after a successful open, so a failure leaves out_ pointing where it did.
  out_ = &file_;
}

void RunLog::open_held(const std::string& path, bool keep_previous) {
  pending_.str("");
  path_ = path;
  held_ = true;
  keep_previous_ = keep_previous;
  // mark_due() has to come after this call, since an earlier mark is cleared here.
  due_ = false;
  out_ = &pending_;
}

void RunLog::commit() {
  if (!held_) return;
  // Cleared before open(), which may throw, so that a later commit() or settle() returns at once
  // instead of trying again.
  held_ = false;
  open(path_);
  *out_ << pending_.str();
  out_->flush();
  pending_.str("");
}

void RunLog::settle() {
  if (!held_) return;
  if (due_ && !keep_previous_) {
    try {
      commit();
    } catch (const Error&) {  // the failure being reported matters more than its log
    }
    return;
  }
  held_ = false;
  // From here line() is a no-op, and the file at path_ was never opened.
  out_ = nullptr;
  pending_.str("");
}

std::string fmt_short(double x) {
  char buf[32];
  // No ".0" is added here: 2 gives "2", and 1234.5 gives "1.23e+03".
  std::snprintf(buf, sizeof buf, "%.3g", x);
  return buf;
}

}  // namespace pqmc
