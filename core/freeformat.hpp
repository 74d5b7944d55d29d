// Reader for free-format text records: the parameter file and the configuration files.
#pragma once

#include <istream>
#include <string>
#include <string_view>

namespace pqmc {

// A record starts on a new line; its fields are separated by blanks, tabs or commas and may run
// over several lines; whatever follows the record's last field on that line is ignored.
// Integer fields are plain decimal integers; real fields accept integer, decimal and exponent
// forms with E or D as the exponent letter. Every failure throws pqmc::Error with a message
// that names the file, the record, the line and the field.
class FreeFormatReader {
 public:
  FreeFormatReader(std::istream& in, std::string file_name);

  // Starts a record on the next line; `label` names it in messages ("record 2", "line of rank 1").
  void begin_record(std::string label);
  int get_int(std::string_view field);
  double get_real(std::string_view field);
  // Ends the record: the rest of the current line is skipped.
  void end_record();

  // The next whole line after the records read so far; false at the end of the file.
  bool read_line(std::string& line);

  // One-field record holding an integer (the configuration files hold one value per line).
  int read_int_record(std::string label, std::string_view field);

  int line() const { return line_no_; }
  // Byte offset in the stream and length of the field read last (for rewriting it in place).
  std::size_t token_offset() const { return token_offset_; }
  std::size_t token_size() const { return token_size_; }
  const std::string& file_name() const { return file_; }

 private:
  std::string next_token(std::string_view field);
  std::string where() const;

  std::istream& in_;
  std::string file_;
  std::string label_;
  std::string line_;
  std::size_t pos_ = 0;
  int line_no_ = 0;
  std::size_t line_offset_ = 0, next_line_offset_ = 0;
  std::size_t token_offset_ = 0, token_size_ = 0;
  bool in_record_ = false;
};

// Text as it may be shown in a message: printable ASCII kept, every other byte as \xHH.
std::string printable_text(std::string_view text);

// Parsers used by the reader, exposed for tests. They return false on malformed text.
bool parse_int(std::string_view text, int& value);
bool parse_real(std::string_view text, double& value);

}  // namespace pqmc
