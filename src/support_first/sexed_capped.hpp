// The sexed capped variant's closed form, exposed for the tests.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "support_first/closed_form.hpp"
#include "tarn/matrix.hpp"

namespace tarn::support_first::detail {

// On the support with Gram block G_SS, values b_S and sexes male_S (one per member, non-zero
// for a male), with the at-cap candidates held at their caps (h = G c_U on the support,
// q_U = c_U^T G c_U, r_m and r_f = the mass left to the male and to the female members): both
// sum constraints and the whole c^T G c = k active. c_S, lambda, mu_male and mu_female, or
// nothing when there is no admissible solution. A support without a male or without a female
// member has none. With one member of each sex the contributions are r_m and r_f, admitted with
// a fixed slack of 1e-9 on both and on the whole quadratic form; larger supports solve with k
// itself.
std::optional<ClosedForm> closed_form_sexed_capped(const Matrix& block,
                                                   const std::vector<double>& b_S,
                                                   const std::vector<std::uint8_t>& male_S,
                                                   const std::vector<double>& h, double q_U,
                                                   double r_m, double r_f, double k);

}  // namespace tarn::support_first::detail
