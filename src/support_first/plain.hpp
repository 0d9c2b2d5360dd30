// The plain variant's closed form, exposed for the tests.
#pragma once

#include <optional>
#include <vector>

#include "tarn/matrix.hpp"

namespace tarn::support_first::detail {

struct PlainForm {
  std::vector<double> c_S;
  double lambda = 0.0;
  double mu_male = 0.0;    // the single sum multiplier mu, charged to every candidate
  double mu_female = 0.0;  // equal to mu_male
};

// On the support with Gram block G_SS and values b_S, both Σ c_S = 1 and c_S^T G_SS c_S = k
// active: c_S, mu and lambda, or nothing when there is no admissible solution.
std::optional<PlainForm> closed_form(const Matrix& block, const std::vector<double>& b_S,
                                     double k);

}  // namespace tarn::support_first::detail
