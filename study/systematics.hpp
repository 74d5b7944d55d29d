// Systematic errors of the projection: estimates against the projection length beta, and the
// extrapolation of the Trotter error dtau -> 0.
#pragma once

#include <string>
#include <vector>

#include "study/multirun.hpp"

namespace pqmc::analysis {

// y = a + b x by weighted least squares (weights 1/err^2; equal weights and no errors when an
// error is zero or unknown). The errors of a and b are those of the covariance (X^T W X)^-1;
// chi2 / dof says whether the model and the errors agree.
struct LinearFit {
  bool ok = false;
  double a = 0, b = 0, a_error = 0, b_error = 0;
  double chi2 = 0;
  int dof = 0;
};
LinearFit weighted_linear_fit(const std::vector<double>& x, const std::vector<double>& y,
                              const std::vector<double>& err);

struct Extrapolation {
  std::string name;
  std::vector<double> dtau, value, error;
  LinearFit fit;  // value = a + b dtau^2; a is the dtau -> 0 limit
};
// Runs that differ only in dtau (beta/ltrot; bins and sweeps may differ too); the differences
// of any other parameter are named in the notes.
std::vector<Extrapolation> dtau_extrapolation(const MultiRun& m,
                                              const std::vector<std::string>& columns,
                                              std::vector<std::string>& notes);
std::string extrapolation_text(const std::vector<Extrapolation>& e,
                               const std::vector<std::string>& notes);
// The estimates against beta, largest last, with each value's distance from the largest beta's
// in units of the combined error.
std::string beta_table(const MultiRun& m, const std::vector<std::string>& columns);

}  // namespace pqmc::analysis
