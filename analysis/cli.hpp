// The command pqmc-analyze: its command line and the files it writes.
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
int cli_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
std::string usage();

}  // namespace pqmc::analysis
