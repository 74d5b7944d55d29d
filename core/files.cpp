// Lists drawn from the table of result files.
#include "core/files.hpp"

namespace pqmc {

std::vector<std::string> result_files(int ltau, bool reweighted) {
  std::vector<std::string> names;
  for (const ResultFile& f : result_file_table)
    if ((f.group == ResultGroup::equal_time || ltau == 1) && (reweighted || !f.reweighted_only))
      names.emplace_back(f.name);
  return names;
}

}  // namespace pqmc
