// pqmc-analyze: estimates with error bars, a rebinning analysis and pictures from a run's files,
// and the tables, crossings, systematic errors and gaps over many runs.
#include <iostream>
#include <string>
#include <vector>

#include "study/studycli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return pqmc::analysis::analyze_command(args, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "pqmc-analyze: " << e.what() << "\n";
    return 1;
  }
}
