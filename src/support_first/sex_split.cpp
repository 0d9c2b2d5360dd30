/*
 * Maps a support to per-member sex flags and runs the sexed closed forms' two pre-solve checks:
 * both sexes present, and the 2 x 2 sum-multiplier system not near singular.
 */
#include "support_first/sex_split.hpp"

#include <cmath>

#include "support_first/loop_steps.hpp"

namespace tarn::support_first::detail {

std::vector<std::uint8_t> member_sexes(const std::vector<std::size_t>& support,
                                       const std::vector<std::uint8_t>& male) {
  std::vector<std::uint8_t> male_S;
  male_S.reserve(support.size());
  for (const std::size_t j : support) male_S.push_back(is_male(&male, j) ? 1 : 0);
  return male_S;
}

bool holds_both_sexes(const std::vector<std::uint8_t>& male_S) {
  std::size_t males = 0;
  for (const std::uint8_t sex : male_S) males += sex != 0 ? 1 : 0;
  // An empty list has no male and fails; {1, 0, 1} gives 2 males of 3 and passes.
  return males != 0 && males != male_S.size();
}

bool sum_multipliers_singular(double A_MM, double A_MF, double A_FM, double A_FF, double det) {
  constexpr double kRelativeSingular = 1e-14;
  const double size = ((std::fabs(A_MM) + std::fabs(A_MF)) + std::fabs(A_FM)) + std::fabs(A_FF);
  // std::fmax picks 1.0 over a NaN size.
  const double threshold = std::fmax(size, 1.0) * kRelativeSingular;
  // Coefficients whose absolute values sum to 4 give a threshold of 4e-14; a det exactly at the
  // threshold counts as regular.
  return threshold > std::fabs(det);
}

}  // namespace tarn::support_first::detail
