// Number and list formats shared by the report, its renderings and the command line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace pqmc::analysis::detail {

// One double through a printf format such as "%.2f".
std::string fmt(const char* f, double x);
// "%.*g" with `digits` significant digits; "n/a" for a non-finite value.
std::string g(double x, int digits = 6);
// `s` padded with blanks to width `w` (left-aligned, or right-aligned), or `s` and one blank
// when it does not fit.
std::string pad(std::string s, std::size_t w, bool right = false);
std::string join(const std::vector<std::string>& v, const char* sep = ", ");

}  // namespace pqmc::analysis::detail
