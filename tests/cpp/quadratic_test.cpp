// solve_quadratic: which roots come back, in which order, and bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tarn/support_first.hpp"
#include "test_instances.hpp"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using tarn::testing::bits;

struct QuadraticCase {
  std::string name;
  double a, b, c;
  // Expected roots in order. A NaN entry expects any NaN; every other entry is compared bit for
  // bit, so the sign of a zero counts.
  std::vector<double> roots;
};

// GoogleTest shows every parameter in its test listing; without a printer it dumps the raw
// bytes, the unused storage of the name string included, which memcheck reports as a read
// of uninitialised memory.
void PrintTo(const QuadraticCase& param, std::ostream* out) { *out << param.name; }

class SolveQuadraticTest : public ::testing::TestWithParam<QuadraticCase> {};

TEST_P(SolveQuadraticTest, RootsInOrderBitForBit) {
  const QuadraticCase& param = GetParam();
  const std::vector<double> roots = tarn::support_first::solve_quadratic(param.a, param.b, param.c);
  ASSERT_EQ(roots.size(), param.roots.size());
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (std::isnan(param.roots[i])) {
      EXPECT_TRUE(std::isnan(roots[i])) << "root " << i << " is " << roots[i];
    } else {
      EXPECT_EQ(bits(roots[i]), bits(param.roots[i]))
          << "root " << i << " is " << roots[i] << ", expected " << param.roots[i];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SolveQuadraticTest,
    ::testing::Values(
        // Degenerate and linear equations.
        QuadraticCase{"all_zero", 0.0, 0.0, 0.0, {}},
        QuadraticCase{"linear", 0.0, 2.0, -4.0, {2.0}},
        // |b| exactly at the scale is not below it: one root, -0 / b.
        QuadraticCase{"linear_b_at_scale", 0.0, 1e-14, 0.0, {-0.0}},
        QuadraticCase{"constant_only", 0.0, 0.0, 3.0, {}},

        // Two roots, never sorted: the order follows the sign of a.
        QuadraticCase{"positive_leading_larger_first", 1.0, -3.0, 2.0, {2.0, 1.0}},
        QuadraticCase{"negative_leading_smaller_first", -1.0, 3.0, -2.0, {1.0, 2.0}},
        QuadraticCase{"double_root_twice", 1.0, 2.0, 1.0, {-1.0, -1.0}},
        QuadraticCase{"negative_discriminant", 1.0, 0.0, 1.0, {}},

        // The threshold is relative to the coefficients' total size, never below 1e-14.
        QuadraticCase{"a_negligible_next_to_b", 0.001, 1e12, 1.0, {-1e-12}},
        // Without the relative scale this would be a quadratic with roots near -1 and -1e15.
        QuadraticCase{"a_of_one_negligible", 1.0, 1e15, 1e15, {-1.0}},
        QuadraticCase{"small_sum_absolute_floor", 5e-15, 0.5, 0.25, {-0.5}},
        // |a| equal to the scale is not below it: D = +0 and the roots are +0 then -0.
        QuadraticCase{"a_at_scale", 1e-14, 0.0, 0.0, {0.0, -0.0}},
        QuadraticCase{"a_and_b_below_scale", 9e-15, 9e-15, 0.0, {}},

        // NaN never counts as negligible, and a NaN discriminant is not below zero.
        QuadraticCase{"nan_a", kNaN, 1.0, 1.0, {kNaN, kNaN}},
        QuadraticCase{"nan_b", 1.0, kNaN, 1.0, {kNaN, kNaN}},
        QuadraticCase{"nan_b_linear", 0.0, kNaN, 1.0, {kNaN}},
        QuadraticCase{"nan_c_only", 0.0, 0.0, kNaN, {}},
        // An infinite coefficient makes the scale infinite: a is then negligible, b is not.
        QuadraticCase{"infinite_c", 1.0, 2.0, kInf, {}},
        QuadraticCase{"infinite_b", 1.0, kInf, 1.0, {-0.0}}),
    [](const ::testing::TestParamInfo<QuadraticCase>& info) { return info.param.name; });

}  // namespace
