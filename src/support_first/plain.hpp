// The plain variant's closed form, exposed for the tests.
#pragma once

#include <optional>
#include <vector>

#include "support_first/closed_form.hpp"
#include "tarn/matrix.hpp"

namespace tarn::support_first::detail {

// On the support with Gram block G_SS and values b_S, both Σ c_S = 1 and c_S^T G_SS c_S = k
// active: c_S, mu and lambda, or nothing when there is no admissible solution.
std::optional<ClosedForm> closed_form(const Matrix& block, const std::vector<double>& b_S,
                                      double k);

}  // namespace tarn::support_first::detail
