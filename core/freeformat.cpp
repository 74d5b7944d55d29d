// Free-format record reader.
#include "core/freeformat.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "core/error.hpp"

namespace pqmc {

namespace {
// Cuts lines of text into fields and converts them strictly, so that a malformed number ends in an
// error naming its place instead of a half-read value. A caller opens a record with begin_record,
// takes fields with get_int or get_real, and closes it with end_record; next_token loads further
// lines when the current one runs out. The flag in_record_ decides whether the rest of line_ may
// still be used. Line number and byte offsets advance with each line loaded, by next_token and
// read_line alike.
bool is_separator(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r'; }
// Empty text is refused, which is what rejects a lone sign in parse_int and an exponent without
// digits, such as "1e", in parse_real.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}
// A field as it is quoted in a message: printable_text of it, and a long field cut short, so
// that a binary file does not write raw bytes to the terminal.
std::string quoted(std::string_view tok) {
  // The limit applies to bytes before escaping; 40 unprintable bytes still expand to 160
  // characters.
  constexpr std::size_t max_shown = 40;
  std::string s = "'" + printable_text(tok.substr(0, max_shown)) + "'";
  if (tok.size() > max_shown) s += " (" + std::to_string(tok.size()) + " bytes, cut short)";
  return s;
}
}  // namespace

bool parse_int(std::string_view text, int& value) {
  std::string_view s = text;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (!all_digits(s)) return false;
  errno = 0;
  // strtoll needs a terminated string, which a string_view does not promise.
  std::string buf(text);
  char* end = nullptr;
  long long v = std::strtoll(buf.c_str(), &end, 10);
  // 3000000000 fits a long long but not an int, so the range is tested separately from ERANGE. On
  // failure `value` stays untouched.
  if (errno == ERANGE || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    return false;
  value = static_cast<int>(v);
  return true;
}

bool parse_real(std::string_view text, double& value) {
  // [+-] digits [. digits] [(E|D) [+-] digits], with at least one digit in the mantissa.
  std::string buf(text);
  std::size_t i = 0;
  if (i < buf.size() && (buf[i] == '+' || buf[i] == '-')) ++i;
  // Digits on both sides of the point are counted together: ".5" and "5." pass, "." does not.
  std::size_t mant_digits = 0;
  while (i < buf.size() && std::isdigit(static_cast<unsigned char>(buf[i]))) ++i, ++mant_digits;
  if (i < buf.size() && buf[i] == '.') {
    ++i;
    while (i < buf.size() && std::isdigit(static_cast<unsigned char>(buf[i]))) ++i, ++mant_digits;
  }
  if (mant_digits == 0) return false;
  if (i < buf.size()) {
    char e = buf[i];
    if (e != 'e' && e != 'E' && e != 'd' && e != 'D') return false;
    // strtod does not know D as an exponent letter, so "1.5D-3" becomes "1.5e-3" first.
    buf[i] = 'e';
    ++i;
    if (i < buf.size() && (buf[i] == '+' || buf[i] == '-')) ++i;
    if (!all_digits(std::string_view(buf).substr(i))) return false;
  }
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(buf.c_str(), &end);
  if (end != buf.c_str() + buf.size() || errno == ERANGE) return false;
  value = v;
  return true;
}

FreeFormatReader::FreeFormatReader(std::istream& in, std::string file_name)
    : in_(in), file_(std::move(file_name)) {}

void FreeFormatReader::begin_record(std::string label) {
  label_ = std::move(label);
  in_record_ = false;  // the first field is taken from a fresh line
}

std::string FreeFormatReader::where() const {
  return file_ + ": " + label_ + ", line " + std::to_string(line_no_);
}

std::string FreeFormatReader::next_token(std::string_view field) {
  for (;;) {
    // Without an open record the rest of line_ is passed over and a fresh line is read. Separators
    // are skipped in runs, so "1,,2" holds two fields, and blank lines are skipped as well.
    if (in_record_) {
      while (pos_ < line_.size() && is_separator(line_[pos_])) ++pos_;
      if (pos_ < line_.size()) {
        std::size_t start = pos_;
        while (pos_ < line_.size() && !is_separator(line_[pos_])) ++pos_;
        token_offset_ = line_offset_ + start;
        token_size_ = pos_ - start;
        return line_.substr(start, pos_ - start);
      }
    }
    if (!std::getline(in_, line_)) {
      fail(file_ + ": " + label_ + ": field " + std::string(field) +
           " missing (end of file after line " + std::to_string(line_no_) + ")");
    }
    ++line_no_;
    line_offset_ = next_line_offset_;
    // The extra byte is the newline that getline removed: after "10 20" at offset 0 the next line
    // starts at 6. A carriage return stays in line_ and is counted there.
    next_line_offset_ += line_.size() + 1;
    pos_ = 0;
    in_record_ = true;
  }
}

int FreeFormatReader::get_int(std::string_view field) {
  std::string tok = next_token(field);
  int v = 0;
  if (!parse_int(tok, v))
    fail(where() + ": field " + std::string(field) + ": " + quoted(tok) + " is not an integer");
  return v;
}

double FreeFormatReader::get_real(std::string_view field) {
  std::string tok = next_token(field);
  double v = 0;
  if (!parse_real(tok, v))
    fail(where() + ": field " + std::string(field) + ": " + quoted(tok) + " is not a real number");
  return v;
}

void FreeFormatReader::end_record() { in_record_ = false; }

bool FreeFormatReader::read_line(std::string& line) {
  if (!std::getline(in_, line_)) return false;
  ++line_no_;
  line_offset_ = next_line_offset_;
  next_line_offset_ += line_.size() + 1;
  // Together with in_record_ = false this marks the line as used up, so a later field comes from
  // the following line.
  pos_ = line_.size();
  in_record_ = false;
  line = line_;
  return true;
}

std::string printable_text(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f) {
      out += ch;
    } else {
      out += "\\x";
      // High half first, then low half: byte 0xe9 is written as \xe9. The unsigned copy keeps both
      // indices within 0..15.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

int FreeFormatReader::read_int_record(std::string label, std::string_view field) {
  begin_record(std::move(label));
  int v = get_int(field);
  end_record();
  return v;
}

}  // namespace pqmc
