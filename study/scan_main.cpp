// pqmc-scan: run directories, seeds and a job list for a grid of parameters.
#include <iostream>
#include <string>
#include <vector>

#include "study/scan.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return pqmc::study::scan_main(args, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "pqmc-scan: " << e.what() << "\n";
    return 1;
  }
}
