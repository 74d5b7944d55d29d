// The renderings of a report: the text table, the JSON summary and the data of the pictures.
#pragma once

#include <string>
#include <vector>

#include "analysis/json.hpp"
#include "analysis/report.hpp"
#include "analysis/svg.hpp"

namespace pqmc::analysis {

std::string text_report(const Report& r);
Json json_report(const Report& r);
MomentumMap spin_map(const Report& r);
// Largest eigenvalue of the connected dimer structure factor per momentum (needs bond_tot and
// bond1..3 with complete bins and the shape); its errors are not estimated.
MomentumMap dimer_map(const Report& r);  // Re S(k) of "spin_tot" (needs that file and the shape)
std::vector<Trace> traces(const Report& r);

}  // namespace pqmc::analysis
