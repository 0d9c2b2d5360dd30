// The real roots of the closed forms' scalar quadratics, in the order the callers try them.
#include <cmath>

#include "tarn/support_first.hpp"

namespace tarn::support_first {

std::vector<double> solve_quadratic(double a, double b, double c) {
  // A coefficient counts as zero when it is negligible next to the others, never judged on an
  // absolute scale finer than 1e-14. std::fmax picks 1.0 over a NaN sum.
  constexpr double kRelativeNegligible = 1e-14;
  const double sum = (std::fabs(a) + std::fabs(b)) + std::fabs(c);
  const double scale = std::fmax(sum, 1.0) * kRelativeNegligible;
  if (std::fabs(a) < scale) {
    if (std::fabs(b) < scale) return {};
    return {(-c) / b};
  }
  const double discriminant = ((-4.0) * a) * c + b * b;
  if (discriminant < 0.0) return {};
  const double root = std::sqrt(discriminant);
  // Never sorted: callers try the roots in this order and the first wins a tie.
  return {(-b + root) / (a + a), (-b - root) / (a + a)};
}

}  // namespace tarn::support_first
