// The analysis of one run as a command: its command line and the files it writes. pqmc-analyze
// is this command with the options over many runs (study/studycli.hpp).
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "analysis/report.hpp"

namespace pqmc::analysis {

// Writes to a temporary file in the same directory and renames it over `p`; throws
// std::runtime_error naming the file on failure (the old file, if any, is then left as it was).
void write_atomically(const std::filesystem::path& p, const std::string& content);

// The whole tool: analysis, table on `out`, JSON and pictures. Exit status: 0 success, 1 when a
// file could not be read or written (what could be read is still analysed), 2 usage errors.
int analyze(const Options& o, std::ostream& out, std::ostream& err);

// Options that a command built on this one adds to its command line, so that this floor does not
// need to know them: pqmc-analyze takes the options over many runs (study/) through it.
class CliExtension {
 public:
  virtual ~CliExtension() = default;
  // 0 for a name that is not one of its options, 1 for a flag, 2 for an option with a value.
  virtual int option_kind(const std::string& name) const = 0;
  // Sets it; false (with the message on `err`) for a value it cannot take.
  virtual bool set_option(const std::string& name, const std::string& value,
                          std::ostream& err) = 0;
  // Every directory of the command line, in their order.
  virtual void add_directory(const std::filesystem::path& dir) = 0;
  // Whether the parsed command line is its own rather than the analysis of one run.
  virtual bool takes(const Options& o) const = 0;
  // Exit status as analyze().
  virtual int run(const Options& o, std::ostream& out, std::ostream& err) = 0;
  // Its part of the usage text, after that of the analysis of one run.
  virtual std::string usage() const = 0;
};

// The command line of the analysis of one run, with the options of `ext` if there is one.
int cli_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             CliExtension* ext = nullptr);
std::string usage(const CliExtension* ext = nullptr);

}  // namespace pqmc::analysis
