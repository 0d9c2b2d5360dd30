// The result of a closed form on the support, in the one shape that every variant's closed form
// returns and that the shared loop reads.
#pragma once

#include <vector>

namespace tarn::support_first::detail {

// c_S holds the contributions of the members in support order; lambda is the multiplier of the
// quadratic bound. The pricing step charges a male candidate mu_male and a female one mu_female;
// without a sex split there is one sum multiplier and both fields hold it.
struct ClosedForm {
  std::vector<double> c_S;
  double lambda = 0.0;
  double mu_male = 0.0;
  double mu_female = 0.0;
};

}  // namespace tarn::support_first::detail
