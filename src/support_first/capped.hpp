// The capped variant's closed form, exposed for the tests.
#pragma once

#include <optional>
#include <vector>

#include "support_first/closed_form.hpp"
#include "tarn/matrix.hpp"

namespace tarn::support_first::detail {

// On the support with Gram block G_SS and values b_S, with the at-cap candidates held at their
// caps (h = G c_U on the support, q_U = c_U^T G c_U, rho = the mass left to the support):
// Σ c_S = rho and the whole c^T G c = k both active. c_S, mu and lambda, or nothing when there is
// no admissible solution. A single member is admitted with a fixed slack of 1e-9 on rho and on
// the quadratic form; larger supports solve with k itself.
std::optional<ClosedForm> closed_form_capped(const Matrix& block, const std::vector<double>& b_S,
                                             const std::vector<double>& h, double q_U, double rho,
                                             double k);

}  // namespace tarn::support_first::detail
