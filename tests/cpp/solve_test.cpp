// support_first::solve: the paths of the plain loop with exact counters, optimality on random
// instances, and reproducibility.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tarn/internal_failure.hpp"
#include "tarn/parallel.hpp"
#include "tarn/support_first.hpp"
#include "test_instances.hpp"

namespace {

using tarn::Matrix;
using tarn::support_first::OutcomeStatus;
using tarn::support_first::SupportFirstOutcome;
using Support = std::vector<std::size_t>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using tarn::testing::bits;

// A genotype matrix written row by row (one row per candidate).
struct Genotypes {
  std::vector<std::vector<double>> rows;
  std::size_t markers;
  double s;
  double ridge;

  Matrix matrix() const {
    Matrix z(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(markers));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      for (std::size_t k = 0; k < markers; ++k) {
        z(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k)) = rows[i][k];
      }
    }
    return z;
  }
};

// n candidates and no markers, s = 1 and ridge 1: G is the identity, and every step is easy to
// follow by hand. Every product is exact (G c = c), the Gram block of any support is the
// identity, and the closed form on a support of p members with values b_S is
//   c_i = 1/p + alpha (b_i - mean(b_S)),  alpha = sqrt((k - 1/p) / sum_i (b_i - mean(b_S))^2),
// which exists only for k >= 1/p. A single member is admissible exactly when k >= 1. Every
// outsider has g_j = 0, so the fallback entry takes the lowest outsider index whose flag is
// clear, and the price of an outsider is b_j - mu: outsiders with equal b have equal prices.
Genotypes identity_g(std::size_t n) {
  return Genotypes{std::vector<std::vector<double>>(n), 0, 1.0, 1.0};
}

// The closed form above for the values b_S, returned in the order given.
std::vector<double> identity_form(const std::vector<double>& b_S, double k) {
  const double p = static_cast<double>(b_S.size());
  double mean = 0.0;
  for (double value : b_S) mean += value / p;
  double spread = 0.0;
  for (double value : b_S) spread += (value - mean) * (value - mean);
  const double alpha = std::sqrt((k - 1.0 / p) / spread);
  std::vector<double> c;
  for (double value : b_S) c.push_back(1.0 / p + alpha * (value - mean));
  return c;
}

// n contributions with the given values at the given candidates.
std::vector<double> placed(std::size_t n, const Support& at, const std::vector<double>& values) {
  std::vector<double> c(n, 0.0);
  for (std::size_t t = 0; t < at.size(); ++t) c[at[t]] = values[t];
  return c;
}

struct Expected {
  OutcomeStatus status;
  std::uint32_t iterations;
  std::uint32_t products;
  Support support;
  std::vector<double> c;
  double c_tolerance;  // 0: bit for bit
};

struct SolveCase {
  std::string name;
  Genotypes genotypes;
  std::vector<double> b;
  double k;
  std::uint32_t max_iter;
  double tol;
  Expected expected;
};

// GoogleTest shows every parameter in its test listing; without a printer it dumps the raw
// bytes, the unused storage of the name string included, which memcheck reports as a read
// of uninitialised memory.
void PrintTo(const SolveCase& param, std::ostream* out) { *out << param.name; }

class SolvePathTest : public ::testing::TestWithParam<SolveCase> {};

TEST_P(SolvePathTest, OutcomeAndCounters) {
  const SolveCase& param = GetParam();
  const Matrix z = param.genotypes.matrix();
  const SupportFirstOutcome out =
      tarn::support_first::solve(tarn::view_of(z), param.genotypes.s, param.genotypes.ridge,
                                 param.b, param.k, param.max_iter, param.tol);
  const Expected& expected = param.expected;
  EXPECT_EQ(out.status, expected.status);
  EXPECT_EQ(out.iterations, expected.iterations);
  EXPECT_EQ(out.products, expected.products);
  EXPECT_EQ(out.support, expected.support);
  ASSERT_EQ(out.c.size(), expected.c.size());
  for (std::size_t j = 0; j < out.c.size(); ++j) {
    if (expected.c_tolerance == 0.0) {
      EXPECT_EQ(bits(out.c[j]), bits(expected.c[j])) << "c[" << j << "] = " << out.c[j];
    } else {
      EXPECT_NEAR(out.c[j], expected.c[j], expected.c_tolerance) << "c[" << j << "]";
    }
  }

  // gain and quad belong to the returned c, over all n candidates.
  const Matrix g = tarn::testing::explicit_g(z, param.genotypes.s, param.genotypes.ridge);
  bool b_has_nan = false;
  for (double value : param.b) b_has_nan = b_has_nan || std::isnan(value);
  if (b_has_nan) {
    EXPECT_TRUE(std::isnan(out.gain)) << out.gain;
  } else {
    double gain = 0.0, quad = 0.0;
    for (std::size_t i = 0; i < out.c.size(); ++i) {
      gain += param.b[i] * out.c[i];
      for (std::size_t j = 0; j < out.c.size(); ++j) {
        quad += out.c[i] * g(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) * out.c[j];
      }
    }
    EXPECT_NEAR(out.gain, gain, 1e-12);
    EXPECT_NEAR(out.quad, quad, 1e-12);
    if (out.status == OutcomeStatus::Solved) {
      EXPECT_TRUE(tarn::testing::is_optimal(g, param.b, out, param.k, param.tol, nullptr, nullptr));
    }
  }
}

// Values of the identity-G cases, by the closed form above.
const std::vector<double> kKeptForm = identity_form({5.0, 3.0, 4.0}, 0.6);  // c_1 = -0.0318
const std::vector<double> kDropFirst = identity_form({10.0, 0.0}, 0.9);
const std::vector<double> kDropFinal = identity_form({10.0, 9.0}, 0.9);
const std::vector<double> kTieFirst = identity_form({5.0, 4.0}, 0.6);
const std::vector<double> kTieFinal = identity_form({5.0, 4.0, 4.0}, 0.6);
// The re-entry case ends on the support {0, 1} with G_00 = 1/4, G_11 = 17/4, G_01 = 0:
// c = (x, 1 - x) with x^2 / 4 + 17 (1 - x)^2 / 4 = 4, the smaller root giving the larger gain.
const double kReentryX = (8.5 - std::sqrt(67.75)) / 9.0;
const double kReseedX = (14.5 + std::sqrt(52.75)) / 35.0;

INSTANTIATE_TEST_SUITE_P(
    Table, SolvePathTest,
    ::testing::Values(
        // --- One candidate. z = [2], s = 4: G_00 = (1/4) * 4 = 1 exactly on every route.
        // k equal to the diagonal is admissible (no slack, not strict).
        SolveCase{"one_candidate_k_at_diagonal", {{{2.0}}, 1, 4.0, 0.0}, {0.7}, 1.0, 7, 1e-9,
                  {OutcomeStatus::Solved, 1, 1, {0}, {1.0}, 0.0}},
        // Just below: the fallback entry finds nobody; its product and the exit's make 2.
        SolveCase{"one_candidate_k_below_diagonal", {{{2.0}}, 1, 4.0, 0.0}, {0.7},
                  std::nextafter(1.0, 0.0), 7, 1e-9,
                  {OutcomeStatus::MaxIter, 7, 2, {0}, {1.0}, 0.0}},
        // tol >= 1: c_0 = 1 is not above tol, so the MaxIter support is empty.
        SolveCase{"one_candidate_infeasible_tol_one", {{{2.0}}, 1, 4.0, 0.0}, {0.7}, 0.5, 7,
                  1.0, {OutcomeStatus::MaxIter, 7, 2, {}, {1.0}, 0.0}},

        // --- Identity G (see identity_g).
        // k = 1 = G_11: the start candidate 1 is admissible alone with lambda = 0, and every
        // price b_j - b_1 is negative.
        SolveCase{"start_alone_at_diagonal", identity_g(3), {1.0, 2.0, 0.0}, 1.0, 50, 1e-9,
                  {OutcomeStatus::Solved, 1, 1, {1}, {0.0, 1.0, 0.0}, 0.0}},
        // All b equal: start candidate 0, and every price is exactly 0, not above tol.
        SolveCase{"all_b_equal", identity_g(3), {2.0, 2.0, 2.0}, 1.0, 50, 1e-9,
                  {OutcomeStatus::Solved, 1, 1, {0}, {1.0, 0.0, 0.0}, 0.0}},
        // k = 0.2 < 1/4: no support of any size admits a solution. Every pass is a fallback
        // entry (lowest index first: 0, 2, 3) until nobody is left: 4 products plus the exit's.
        SolveCase{"fallback_until_nobody_left", identity_g(4), {3.0, 5.0, 4.0, 2.0}, 0.2, 100,
                  1e-9, {OutcomeStatus::MaxIter, 100, 5, {1}, {0.0, 1.0, 0.0, 0.0}, 0.0}},
        // Start 1 (k < 1): fallback admits 0 (the lowest of the tied g = 0); [1, 0] accepted;
        // pricing admits 2 (b 4 > mu); on [1, 0, 2] c_0 = 1/3 - sqrt(2/15) = -0.0318 lies in
        // (-tol, 0): no drop, the member stays in S, c and the support. 3 passes, 3 products.
        SolveCase{"member_between_minus_tol_and_zero_kept", identity_g(4), {3.0, 5.0, 4.0, 2.0},
                  0.6, 100, 0.05,
                  {OutcomeStatus::Solved, 3, 3, {0, 1, 2},
                   placed(4, {1, 0, 2}, kKeptForm), 1e-12}},
        // The same with b_3 = 3.1: the final mu is 4 - sqrt(15/2)/3 = 3.0871, so candidate 3
        // prices in at 0.0129, above zero but not above tol: Solved without it.
        SolveCase{"price_not_above_tol_not_admitted", identity_g(4), {3.0, 5.0, 4.0, 3.1}, 0.6,
                  100, 0.05,
                  {OutcomeStatus::Solved, 3, 3, {0, 1, 2},
                   placed(4, {1, 0, 2}, kKeptForm), 1e-12}},
        // The same with a NaN b at index 4: never the start candidate, never priced in; its
        // c_4 = 0 still makes gain NaN.
        SolveCase{"nan_b_never_admitted", identity_g(5), {3.0, 5.0, 4.0, 2.0, kNaN}, 0.6, 100,
                  0.05,
                  {OutcomeStatus::Solved, 3, 3, {0, 1, 2},
                   placed(5, {1, 0, 2}, kKeptForm), 1e-12}},
        // Start 0 (k < 1): fallback admits 1; [0, 1] accepted (c_1 = 0.053); pricing admits 2
        // (b 9 > mu); on [0, 1, 2] c_1 = -0.279 < -tol: drop step, no product, S = [0, 2];
        // [0, 2] accepted and the price of 1 (b 0) is negative. 4 passes, 3 products.
        SolveCase{"drop_step", identity_g(3), {10.0, 0.0, 9.0}, 0.9, 100, 1e-9,
                  {OutcomeStatus::Solved, 4, 3, {0, 2}, placed(3, {0, 2}, kDropFinal), 1e-12}},
        // Stopped right after that drop: c is still the accepted c of [0, 1], so the support
        // lists candidate 1, which the drop has just removed from S.
        SolveCase{"maxiter_support_lists_dropped_candidate", identity_g(3), {10.0, 0.0, 9.0},
                  0.9, 3, 1e-9,
                  {OutcomeStatus::MaxIter, 3, 3, {0, 1}, placed(3, {0, 1}, kDropFirst), 1e-12}},
        // Start 0: fallback admits 1; [0, 1] accepted; candidates 2 and 3 price in with equal
        // prices (equal b, g = 0) and the lower index 2 is admitted; [0, 1, 2] has c_1 = -0.0318
        // in (-tol, 0) and is accepted; pricing admits 3; stopped there. The MaxIter support
        // (c > tol) omits member 1 while c keeps its negative value. Products: the fallback,
        // two accepts and the exit's.
        SolveCase{"maxiter_support_omits_member_below_tol", identity_g(4), {5.0, 3.0, 4.0, 4.0},
                  0.6, 3, 0.05,
                  {OutcomeStatus::MaxIter, 3, 4, {0, 2}, placed(4, {0, 1, 2}, kKeptForm), 1e-12}},
        // Price tie seen through a stop: with tol 1e-9, [0, 1, 2] drops 1, [0, 2] is accepted at
        // pass 4 and the MaxIter c shows 2 (not 3) was the one admitted on the tie.
        SolveCase{"price_tie_admits_lowest_index", identity_g(4), {5.0, 3.0, 4.0, 4.0}, 0.6, 4,
                  1e-9,
                  {OutcomeStatus::MaxIter, 4, 4, {0, 2}, placed(4, {0, 2}, kTieFirst), 1e-12}},
        // Run to the end: 3 is admitted at pass 4 and [0, 2, 3] is optimal. Passes: fallback,
        // accept, drop, accept, accept; products 4.
        SolveCase{"price_tie_to_the_end", identity_g(4), {5.0, 3.0, 4.0, 4.0}, 0.6, 100, 1e-9,
                  {OutcomeStatus::Solved, 5, 4, {0, 2, 3}, placed(4, {0, 2, 3}, kTieFinal),
                   1e-12}},

        // --- Hand-built genotypes, s = 1.
        // G = Z Z^T + 0.5 I = [[5.5, -4, 3], [-4, 5.5, 0], [3, 0, 5.5]]. Start 0 (b 5) with
        // G_00 > k: fallback admits 1 (g = G e_0 smallest at 1). On [0, 1] the least c^T G c
        // over c_0 + c_1 = 1 is 0.75 > k: no root, fallback admits 2. [0, 1, 2] gives
        // c = (0.761, 0.562, -0.323): drop 2, flag set. [0, 1] again has no solution, and the
        // fallback entry may not take the flagged 2: nobody, MaxIter. Products: 3 fallbacks +
        // the exit's. Were the flag ignored, 2 would come back and the loop would cycle.
        SolveCase{"dropped_flag_blocks_fallback",
                  {{{2.0, -1.0}, {-1.0, 2.0}, {2.0, 1.0}}, 2, 1.0, 0.5}, {5.0, 1.0, 3.0}, 0.6, 30,
                  1e-9, {OutcomeStatus::MaxIter, 30, 4, {0}, {1.0, 0.0, 0.0}, 0.0}},
        // G = Z Z^T + 0.25 I with G_11 = 5.25, column 1 = (2, 5.25, -2, 2), G_22 = G_33 = 8.25.
        // Start 1 (b 5) with G_11 > k: fallback admits 2 (g -2). On [1, 2] the least c^T G c
        // is 2.25 > k: fallback again, g unchanged, 0 and 3 tie at 2 and 0 enters. [1, 2, 0]
        // gives c = (1.38, 1.27, -1.66): -1.66 < -tol = -1.5 triggers the drop and no member
        // is above tol = 1.5, so all three are flagged and S restarts from the start candidate
        // 1. The re-seed keeps the flags: the fallback from [1] skips 2 (g -2) and 0 and takes
        // 3; [1, 3] has no solution (least c^T G c 4.1 > k) and nobody is left. Products: four
        // fallbacks + the exit's; c was never accepted, and tol >= 1 leaves the support empty.
        SolveCase{"reseed_after_drop_empties_support",
                  {{{0.0, 2.0}, {2.0, 1.0}, {-2.0, 2.0}, {2.0, -2.0}}, 2, 1.0, 0.25},
                  {1.0, 5.0, 3.0, 2.0}, 2.0, 30, 1.5,
                  {OutcomeStatus::MaxIter, 30, 5, {}, {0.0, 1.0, 0.0, 0.0}, 0.0}},
        // Rows (-2, -1), (0, 0), (2, 2), (-1, -2), (-2, 1), ridge 0.25; tol 1.5 keeps only
        // members above 1.5 at a drop and admits only prices above 1.5. Start 2 (b 6, G_22 =
        // 8.25 > k). Passes: fallback admits 0 (column 2 of G is (-6, 0, 8.25, -6, -2); 0 and 3
        // tie); [2, 0] accepted, 4 priced in; [2, 0, 4] accepted, 3 priced in; [2, 0, 4, 3]
        // drops all but 3 (flags on 2, 0, 4); [3] alone does not fit (G_33 = 5.25) and the only
        // unflagged outsider 1 enters; [3, 1] accepted and pricing re-admits 2, clearing every
        // flag; [3, 1, 2] drops everyone (flags on 3, 1, 2) and S restarts from the start
        // candidate 2, not from its first member 3; [2] does not fit and the fallback may take 4
        // again only because that pricing cleared its flag; [2, 4] is accepted and Solved, with
        // c = (x, 1 - x) on [2, 4] from 17.5 x^2 - 14.5 x + 2.25 = 0, the larger root.
        // 9 passes: 3 fallbacks and 4 accepts make 7 products.
        SolveCase{"reseed_returns_to_start_after_pricing_cleared_flags",
                  {{{-2.0, -1.0}, {0.0, 0.0}, {2.0, 2.0}, {-1.0, -2.0}, {-2.0, 1.0}}, 2, 1.0, 0.25},
                  {1.0, 2.0, 6.0, 3.0, 5.0}, 3.0, 40, 1.5,
                  {OutcomeStatus::Solved, 9, 7, {2, 4},
                   {0.0, 0.0, kReseedX, 0.0, 1.0 - kReseedX}, 1e-12}},
        // z = (0, -2, 1, -2), ridge 0.25. Start 1 (b 5) with G_11 = 4.25 > k: fallback admits
        // 2 (G_21 = -2). [1, 2] accepted; pricing admits 0 (unrelated to both, g_0 = 0).
        // [1, 2, 0] gives c = (-0.36, -1.69, 3.05): drop 1 and 2 (flags set), S = [0]. [0]
        // alone fits (G_00 = 0.25 <= k) with lambda = 0, so the price of 1 is b_1 - b_0 = 1:
        // pricing re-admits the flagged 1. [0, 1] is optimal. Products: fallback + 3 accepts.
        SolveCase{"dropped_candidate_reenters_by_pricing",
                  {{{0.0}, {-2.0}, {1.0}, {-2.0}}, 1, 1.0, 0.25}, {4.0, 5.0, 2.0, 1.0}, 4.0, 30,
                  1e-3,
                  {OutcomeStatus::Solved, 5, 4, {0, 1}, {kReentryX, 1.0 - kReentryX, 0.0, 0.0},
                   1e-12}},

        // --- max_iter = 0: straight to the MaxIter exit, whose product is counted.
        SolveCase{"max_iter_zero", identity_g(3), {1.0, 3.0, 2.0}, 0.5, 0, 1e-9,
                  {OutcomeStatus::MaxIter, 0, 1, {1}, {0.0, 1.0, 0.0}, 0.0}},
        SolveCase{"max_iter_zero_tol_one", identity_g(3), {1.0, 3.0, 2.0}, 0.5, 0, 1.0,
                  {OutcomeStatus::MaxIter, 0, 1, {}, {0.0, 1.0, 0.0}, 0.0}}),
    [](const ::testing::TestParamInfo<SolveCase>& info) { return info.param.name; });

// Equal b and equal G rows give members 2 and 3 the same closed-form values, bit for bit.
TEST(SolvePaths, TiedCandidatesEndWithEqualContributions) {
  const Matrix z = identity_g(4).matrix();
  const SupportFirstOutcome out =
      tarn::support_first::solve(tarn::view_of(z), 1.0, 1.0, {5.0, 3.0, 4.0, 4.0}, 0.6, 100, 1e-9);
  ASSERT_EQ(out.c.size(), 4u);
  EXPECT_EQ(bits(out.c[2]), bits(out.c[3]));
}

TEST(SolveEdges, NoCandidatesGivesTheEmptyMaxIterOutcome) {
  const Matrix z(0, 3);
  const SupportFirstOutcome out =
      tarn::support_first::solve(tarn::view_of(z), 2.0, 0.1, {}, 1.0, 100, 1e-9);
  EXPECT_EQ(out.status, OutcomeStatus::MaxIter);
  EXPECT_TRUE(out.c.empty());
  EXPECT_TRUE(out.support.empty());
  EXPECT_EQ(bits(out.gain), bits(0.0));
  EXPECT_EQ(bits(out.quad), bits(0.0));
  EXPECT_EQ(out.iterations, 0u);
  EXPECT_EQ(out.products, 0u);
}

// A view with fewer rows than b has entries breaks the caller's promise. The start candidate 0
// fits alone, so the product of its accept step has 2 entries and pricing reaches for g_2:
// an internal failure rather than a read past the end.
TEST(SolveEdges, ViewShorterThanValuesIsAnInternalFailure) {
  const Matrix z = Matrix::Identity(2, 2);
  EXPECT_THROW(tarn::support_first::solve(tarn::view_of(z), 1.0, 0.0, {3.0, 1.0, 2.0}, 5.0, 10,
                                          1e-9),
               tarn::InternalFailure);
}

// With max_iter = 0 gain is the start candidate's b and quad its diagonal entry of G as the
// product computes it: every other term of both sums is a signed zero.
TEST(SolveEdges, MaxIterZeroReportsTheStartCandidate) {
  const tarn::testing::Instance instance = tarn::testing::random_instance(12, 20, 5);
  const tarn::support_first::DenseZ kin(tarn::view_of(instance.z), instance.s);
  std::size_t start = 0;
  for (std::size_t j = 0; j < instance.b.size(); ++j) {
    if (instance.b[j] > instance.b[start]) start = j;
  }
  std::vector<double> e(12, 0.0);
  e[start] = 1.0;
  const SupportFirstOutcome out = tarn::support_first::solve(
      tarn::view_of(instance.z), instance.s, 0.05, instance.b, 0.5, 0, 1e-9);
  EXPECT_EQ(out.support, Support{start});
  EXPECT_EQ(out.c, e);
  EXPECT_EQ(bits(out.gain), bits(instance.b[start]));
  EXPECT_EQ(bits(out.quad), bits(kin.matvec(e, 0.05)[start]));
}

// The start candidate: the first index among equal maxima; a NaN never replaces the current
// best, so only a NaN at index 0 can be chosen.
struct StartCase {
  std::string name;
  std::vector<double> b;
  std::size_t start;
};

// GoogleTest shows every parameter in its test listing; without a printer it dumps the raw
// bytes, the unused storage of the name string included, which memcheck reports as a read
// of uninitialised memory.
void PrintTo(const StartCase& param, std::ostream* out) { *out << param.name; }

class StartCandidateTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartCandidateTest, IsTheSupportOfAZeroPassRun) {
  const Matrix z = identity_g(GetParam().b.size()).matrix();
  const SupportFirstOutcome out =
      tarn::support_first::solve(tarn::view_of(z), 1.0, 1.0, GetParam().b, 0.5, 0, 1e-9);
  std::vector<double> expected(GetParam().b.size(), 0.0);
  expected[GetParam().start] = 1.0;
  EXPECT_EQ(out.c, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartCandidateTest,
    ::testing::Values(StartCase{"all_equal", {2.0, 2.0, 2.0}, 0},
                      StartCase{"first_of_equal_maxima", {0.0, 2.0, 2.0}, 1},
                      StartCase{"nan_first_stays", {kNaN, 5.0, 1.0}, 0},
                      StartCase{"nan_later_skipped", {1.0, kNaN, 3.0}, 2},
                      StartCase{"all_minus_infinity", {-kInf, -kInf}, 0},
                      StartCase{"infinity_wins", {1.0, kInf, kNaN}, 1}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

// --- Optimality on random instances -------------------------------------------------------------

// Where k lies. Binding: between the smallest diagonal entry (some single candidate fits) and
// the start candidate's own entry (above which the start candidate alone is optimal), so that
// the constraint binds: k = min_j G_jj + fraction * (G_start,start - min_j G_jj). Below: under
// every diagonal entry, k = fraction * min_j G_jj, which no single candidate meets and which
// takes larger supports (and more drop steps) to reach.
enum class KRange { Binding, Below };

struct RandomCase {
  std::size_t n, m;
  double ridge;
  KRange range;
  double fraction;
  std::uint64_t seed;
};

// GoogleTest shows every parameter in its test listing; without a printer it dumps the raw
// bytes, padding included, which memcheck reports as a read of uninitialised memory.
void PrintTo(const RandomCase& c, std::ostream* out) {
  *out << "n" << c.n << " m" << c.m << " seed" << c.seed;
}

std::string random_case_name(const ::testing::TestParamInfo<RandomCase>& info) {
  const RandomCase& c = info.param;
  return "n" + std::to_string(c.n) + "_m" + std::to_string(c.m) +
         (c.range == KRange::Binding ? "_binding" : "_below") + "_seed" + std::to_string(c.seed);
}

double below_k(const Matrix& g, double fraction) { return fraction * g.diagonal().minCoeff(); }

double binding_k(const Matrix& g, const std::vector<double>& b, double fraction) {
  std::size_t start = 0;
  for (std::size_t j = 0; j < b.size(); ++j) {
    if (b[j] > b[start]) start = j;
  }
  const double low = g.diagonal().minCoeff();
  const double high = g(static_cast<Eigen::Index>(start), static_cast<Eigen::Index>(start));
  return low + fraction * (high - low);
}

class SolveOptimalityTest : public ::testing::TestWithParam<RandomCase> {};

TEST_P(SolveOptimalityTest, SolvedOutcomeIsOptimal) {
  const RandomCase& param = GetParam();
  const tarn::testing::Instance instance =
      tarn::testing::random_instance(param.n, param.m, param.seed);
  const Matrix g = tarn::testing::explicit_g(instance.z, instance.s, param.ridge);
  const double k = param.range == KRange::Binding ? binding_k(g, instance.b, param.fraction)
                                                  : below_k(g, param.fraction);
  const double tol = 1e-9;
  const SupportFirstOutcome out = tarn::support_first::solve(
      tarn::view_of(instance.z), instance.s, param.ridge, instance.b, k, 10000, tol);
  ASSERT_EQ(out.status, OutcomeStatus::Solved);
  EXPECT_TRUE(tarn::testing::is_optimal(g, instance.b, out, k, tol, nullptr, nullptr));
  // The Solved support is ascending and c is zero outside it.
  for (std::size_t t = 1; t < out.support.size(); ++t) {
    EXPECT_LT(out.support[t - 1], out.support[t]);
  }
  for (std::size_t j = 0; j < out.c.size(); ++j) {
    bool member = false;
    for (std::size_t i : out.support) member = member || i == j;
    if (!member) {
      EXPECT_EQ(bits(out.c[j]), bits(0.0)) << "c[" << j << "]";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Random, SolveOptimalityTest,
    ::testing::Values(
        RandomCase{5, 8, 0.01, KRange::Binding, 0.5, 1},
        RandomCase{5, 40, 0.0, KRange::Binding, 0.2, 2},
        RandomCase{8, 3, 0.1, KRange::Binding, 0.5, 3},
        RandomCase{10, 30, 0.01, KRange::Binding, 0.1, 4},
        RandomCase{10, 30, 0.01, KRange::Binding, 0.9, 5},
        RandomCase{12, 60, 0.0, KRange::Binding, 0.3, 6},
        RandomCase{15, 10, 0.05, KRange::Binding, 0.4, 7},
        RandomCase{20, 50, 0.01, KRange::Binding, 0.05, 8},
        RandomCase{20, 50, 0.01, KRange::Binding, 0.6, 9},
        RandomCase{25, 100, 0.0, KRange::Binding, 0.25, 10},
        RandomCase{30, 20, 0.1, KRange::Binding, 0.15, 11},
        RandomCase{30, 80, 0.01, KRange::Binding, 0.5, 12},
        RandomCase{40, 40, 0.02, KRange::Binding, 0.02, 13},
        RandomCase{40, 120, 0.01, KRange::Binding, 0.7, 14},
        RandomCase{50, 200, 0.0, KRange::Binding, 0.1, 15},
        RandomCase{60, 30, 0.05, KRange::Binding, 0.3, 16},
        RandomCase{60, 150, 0.01, KRange::Binding, 0.01, 17},
        RandomCase{80, 60, 0.02, KRange::Binding, 0.4, 18},
        RandomCase{100, 300, 0.01, KRange::Binding, 0.05, 19},
        RandomCase{120, 90, 0.03, KRange::Binding, 0.2, 20},
        RandomCase{20, 50, 0.01, KRange::Below, 0.5, 21},
        RandomCase{30, 80, 0.0, KRange::Below, 0.3, 22},
        RandomCase{40, 40, 0.02, KRange::Below, 0.4, 23},
        RandomCase{60, 150, 0.01, KRange::Below, 0.2, 24},
        RandomCase{100, 300, 0.01, KRange::Below, 0.1, 25},
        RandomCase{150, 60, 0.05, KRange::Below, 0.3, 26}),
    random_case_name);

// The oracle itself must refuse what is not optimal, or the tests above prove nothing.
TEST(OptimalityOracle, RefusesNonOptimalOutcomes) {
  const tarn::testing::Instance instance = tarn::testing::random_instance(20, 50, 9);
  const double ridge = 0.01;
  const Matrix g = tarn::testing::explicit_g(instance.z, instance.s, ridge);
  const double k = binding_k(g, instance.b, 0.6);
  const SupportFirstOutcome solved = tarn::support_first::solve(
      tarn::view_of(instance.z), instance.s, ridge, instance.b, k, 10000, 1e-9);
  ASSERT_TRUE(tarn::testing::is_optimal(g, instance.b, solved, k, 1e-9, nullptr, nullptr));

  const auto with_c = [&](std::vector<double> c) {
    SupportFirstOutcome out = solved;
    out.c = std::move(c);
    out.gain = 0.0;
    out.quad = 0.0;
    for (std::size_t i = 0; i < out.c.size(); ++i) {
      out.gain += instance.b[i] * out.c[i];
      for (std::size_t j = 0; j < out.c.size(); ++j) {
        out.quad += out.c[i] * g(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) *
                    out.c[j];
      }
    }
    return out;
  };
  // A feasible but worse point: the candidate with the smallest diagonal entry alone.
  Eigen::Index low = 0;
  g.diagonal().minCoeff(&low);
  std::vector<double> single(20, 0.0);
  single[static_cast<std::size_t>(low)] = 1.0;
  EXPECT_FALSE(tarn::testing::is_optimal(g, instance.b, with_c(single), k, 1e-9, nullptr, nullptr));
  // Mass moved from one member to another: the quadratic constraint is broken or the point is
  // no longer stationary.
  ASSERT_GE(solved.support.size(), 2u);
  std::vector<double> shifted = solved.c;
  shifted[solved.support[0]] += 1e-3;
  shifted[solved.support[1]] -= 1e-3;
  EXPECT_FALSE(
      tarn::testing::is_optimal(g, instance.b, with_c(shifted), k, 1e-9, nullptr, nullptr));
  // The sum constraint broken.
  std::vector<double> scaled = solved.c;
  for (double& value : scaled) value *= 0.999;
  EXPECT_FALSE(tarn::testing::is_optimal(g, instance.b, with_c(scaled), k, 1e-9, nullptr, nullptr));
  // A reported gain that does not belong to c.
  SupportFirstOutcome wrong_gain = solved;
  wrong_gain.gain += 1e-6;
  EXPECT_FALSE(tarn::testing::is_optimal(g, instance.b, wrong_gain, k, 1e-9, nullptr, nullptr));
}

// --- Reproducibility ----------------------------------------------------------------------------

void expect_same_outcome(const SupportFirstOutcome& a, const SupportFirstOutcome& b) {
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.iterations, b.iterations);
  EXPECT_EQ(a.products, b.products);
  EXPECT_EQ(a.support, b.support);
  EXPECT_EQ(bits(a.gain), bits(b.gain));
  EXPECT_EQ(bits(a.quad), bits(b.quad));
  ASSERT_EQ(a.c.size(), b.c.size());
  for (std::size_t j = 0; j < a.c.size(); ++j) EXPECT_EQ(bits(a.c[j]), bits(b.c[j])) << j;
}

TEST(SolveReproducibility, RunTwiceGivesTheSameBits) {
  const tarn::testing::Instance instance = tarn::testing::random_instance(200, 300, 77);
  const Matrix g = tarn::testing::explicit_g(instance.z, instance.s, 0.01);
  const double k = below_k(g, 0.1);
  const auto run = [&] {
    return tarn::support_first::solve(tarn::view_of(instance.z), instance.s, 0.01, instance.b,
                                      k, 10000, 1e-9);
  };
  const SupportFirstOutcome first = run();
  ASSERT_EQ(first.status, OutcomeStatus::Solved);
  ASSERT_GT(first.support.size(), 3u);
  expect_same_outcome(run(), first);
}

// 1500 candidates and 600 markers cut both products of every pass into several chunks.
TEST(SolveReproducibility, WorkerCountDoesNotChangeTheBits) {
  struct Guard {
    ~Guard() { tarn::parallel::set_worker_count(0); }
  } guard;
  const tarn::testing::Instance instance = tarn::testing::random_instance(1500, 600, 78);
  double top = instance.b[0];
  std::size_t start = 0;
  for (std::size_t j = 0; j < instance.b.size(); ++j) {
    if (instance.b[j] > top) {
      top = instance.b[j];
      start = j;
    }
  }
  // Half the start candidate's own relationship: binding, without forming the 1500 x 1500 G.
  const tarn::support_first::DenseZ kin(tarn::view_of(instance.z), instance.s);
  const double k = 0.5 * kin.gram(start, start, 0.01);
  const auto run = [&](int workers) {
    tarn::parallel::set_worker_count(workers);
    return tarn::support_first::solve(tarn::view_of(instance.z), instance.s, 0.01, instance.b,
                                      k, 10000, 1e-9);
  };
  const SupportFirstOutcome single = run(1);
  ASSERT_EQ(single.status, OutcomeStatus::Solved);
  ASSERT_GT(single.support.size(), 3u);
  for (const int workers : {2, 8}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    expect_same_outcome(run(workers), single);
  }
}

// Values tied on the support make the closed form's quadratic in mu a double root with
// theta = 0 exactly; rounding can leave theta a hair above zero, and dividing by it gave
// contributions that broke the constraints, once reported as Solved. A Solved outcome on such
// instances must be feasible up to rounding: the closed form cannot express the slack bound of
// tied values exactly, so the sums are held to 1e-8 here rather than the oracle's 1e-9.
class TiedValuesTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(TiedValuesTest, SolvedOutcomesAreFeasible) {
  const std::uint64_t seed = GetParam();
  const std::size_t n = 6 + seed % 20;
  const tarn::testing::Instance instance = tarn::testing::random_instance(n, 2 + seed % 30, seed);
  std::vector<double> b(n);
  for (std::size_t i = 0; i < n; ++i) {
    b[i] = static_cast<double>((seed * 7 + i * 13) % (2 + seed % 3));
  }
  const double ridge = static_cast<double>(seed % 3) * 0.01 + 0.001;
  const double k = 0.02 + 0.05 * static_cast<double>(seed % 7);
  const double tol = 1e-9;
  const SupportFirstOutcome out =
      tarn::support_first::solve(tarn::view_of(instance.z), instance.s, ridge, b, k, 10000, tol);
  if (out.status != OutcomeStatus::Solved) return;
  const Matrix g = tarn::testing::explicit_g(instance.z, instance.s, ridge);
  const Eigen::Map<const tarn::Vector> c(out.c.data(), static_cast<Eigen::Index>(n));
  EXPECT_NEAR(c.sum(), 1.0, 1e-8);
  EXPECT_LE(c.dot(g * c), k * (1 + 1e-6));
  EXPECT_GE(c.minCoeff(), -tol);
}

// Seeds 23, 182 and 247 once came out Solved with c^T G c far above k, or with c all zero.
INSTANTIATE_TEST_SUITE_P(Random, TiedValuesTest, ::testing::Values(23, 182, 247, 1, 2, 3, 4, 5));

}  // namespace
