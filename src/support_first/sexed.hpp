// The sexed variant's closed form, exposed for the tests.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "support_first/closed_form.hpp"
#include "tarn/matrix.hpp"

namespace tarn::support_first::detail {

// On the support with Gram block G_S (p x p, support order), values b_S and sexes male_S (one
// per member, non-zero for a male), with both sum constraints and c_S^T G_S c_S = k active:
// c_S, lambda, mu_male and mu_female, or nothing when there is no admissible solution. A support
// without a male or without a female member has none. With one member of each sex the
// contributions are fixed at one half each and the only question is whether their form fits
// under k, with a slack of 1e-9; with three or more members the form meets the plain k.
std::optional<ClosedForm> closed_form_sexed(const Matrix& block, const std::vector<double>& b_S,
                                            const std::vector<std::uint8_t>& male_S, double k);

}  // namespace tarn::support_first::detail
