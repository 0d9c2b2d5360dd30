// What the two sexed closed forms (sexed, and sexed capped) share: the members' sexes, the test
// that a support holds both sexes, and the test that the 2 x 2 system for the two sum multipliers
// is too close to singular to solve.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarn::support_first::detail {

// The sex of each member, in support order: 1 for a male, 0 for a female.
std::vector<std::uint8_t> member_sexes(const std::vector<std::size_t>& support,
                                       const std::vector<std::uint8_t>& male);

// Whether the members include a male and a female. Without both, one of the two sum constraints
// has nobody to meet it and the closed form has no admissible solution; so a support of fewer
// than two members never has one.
bool holds_both_sexes(const std::vector<std::uint8_t>& male_S);

// Whether the system [[A_MM, A_MF], [A_FM, A_FF]] for the two sum multipliers, with determinant
// `det`, counts as singular: |det| below 1e-14 of the sum of the absolute coefficients, summed
// in that order, and never below 1e-14 in absolute terms (a NaN sum counts as 1). The comparison
// is strict, so a NaN det counts as regular and its NaNs flow on.
bool sum_multipliers_singular(double A_MM, double A_MF, double A_FM, double A_FF, double det);

}  // namespace tarn::support_first::detail
