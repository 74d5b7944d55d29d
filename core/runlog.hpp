// The run log `info` and the number formats shared by every text output.
#pragma once

#include <complex>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

namespace pqmc {

std::string fmt_real(double x);                 // 17 significant digits, always marked as real
std::string fmt_float(float x);                 // single precision: 9 significant digits
std::string fmt_cplx(std::complex<double> z);   // "(re,im)", 17 significant digits each
std::string fmt_short(double x);                // 3 significant digits, for messages

// Lines of the run log: one leading blank, the label as given, then the values separated by
// blanks. Only rank 0 holds an open log; on the other ranks every write is a no-op.
class RunLog {
 public:
  RunLog() = default;
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  void open(const std::string& path);  // created when absent, written from its start
  // A log whose lines are held in memory until commit() writes them to `path` (created when
  // absent, written from its start), so that a start refused before it leaves the file as it
  // was. After a failure before commit, settle() writes the held lines anyway once the log is
  // due (mark_due), unless `keep_previous`; otherwise the file is not touched.
  void open_held(const std::string& path, bool keep_previous);
  void mark_due() { due_ = true; }
  void commit();
  void settle();
  bool held() const { return held_; }
  void attach(std::ostream& os) { out_ = &os; }  // tests: log into a string stream
  bool active() const { return out_ != nullptr; }

  // A warning or a note for the user: on standard error as "pqmc: TEXT", and as a line of the log.
  void tell(const std::string& text);

  template <class... V>
  void line(std::string_view label, const V&... values) {
    if (!out_) return;
    std::string s = " ";
    s += label;
    ((s += ' ', s += to_text(values)), ...);
    s += '\n';
    *out_ << s;
    out_->flush();
  }

 private:
  static std::string to_text(int v) { return std::to_string(v); }
  static std::string to_text(double v) { return fmt_real(v); }
  static std::string to_text(std::string_view v) { return std::string(v); }
  static std::string to_text(const char* v) { return v; }
  static std::string to_text(const std::string& v) { return v; }

  std::ofstream file_;
  std::ostringstream pending_;
  std::string path_;
  bool held_ = false, keep_previous_ = false, due_ = false;
  std::ostream* out_ = nullptr;
};

}  // namespace pqmc
