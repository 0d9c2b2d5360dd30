// The sexed solve: males' and females' contributions each sum to 1/2.
//
// Most paths are forced with small hand-built genotype matrices (s = 1, so G = Z Z^T + ridge I
// has small integer entries that the comments quote). The path a call takes is read back from a
// Kinship that answers dense_z with nothing: the Gram cache then asks it for every entry it
// adds, one growth step per new member, and the growth steps spell out each support the loop
// synced, in support order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support_first/sexed.hpp"
#include "tarn/internal_failure.hpp"
#include "tarn/support_first.hpp"
#include "test_instances.hpp"

namespace tarn::support_first {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Support = std::vector<std::size_t>;

Matrix matrix_of_rows(const std::vector<std::vector<double>>& rows, std::size_t m) {
  Matrix z(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(m));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t k = 0; k < m; ++k) {
      z(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k)) = rows[i][k];
    }
  }
  return z;
}

// Wraps a DenseZ but holds no dense genotypes of its own, so the Gram cache takes the gram
// route. Counts the products and logs every gram call.
class GramRouteKinship final : public packed::Kinship {
 public:
  GramRouteKinship(const GenotypeView& z, double s) : inner_(z, s) {}

  std::size_t dim() const override { return inner_.dim(); }
  std::vector<double> matvec(const std::vector<double>& v, double ridge) const override {
    ++products_;
    return inner_.matvec(v, ridge);
  }
  double gram(std::size_t i, std::size_t j, double ridge) const override {
    gram_calls_.emplace_back(i, j);
    return inner_.gram(i, j, ridge);
  }
  std::optional<packed::DenseGenotypes> dense_z() const override { return std::nullopt; }

  std::uint32_t products() const { return products_; }
  std::size_t gram_call_count() const { return gram_calls_.size(); }

  // The members after each growth step of the Gram cache. A growth step for a new member idx
  // asks for (members[0], idx), ..., (members[p-1], idx) and then (idx, idx).
  std::vector<Support> growth_steps() const {
    std::vector<Support> steps;
    Support pending;
    for (const auto& [i, j] : gram_calls_) {
      pending.push_back(i);
      if (i == j) {
        steps.push_back(pending);
        pending.clear();
      }
    }
    return steps;
  }

 private:
  DenseZ inner_;
  mutable std::uint32_t products_ = 0;
  mutable std::vector<std::pair<std::size_t, std::size_t>> gram_calls_;
};

bool same_double(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) ||
         (a == b && std::signbit(a) == std::signbit(b));
}

// ---------------------------------------------------------------------------------------------
// Immediate stops: nothing to solve, so no pass, no product and no entry of G.

struct ImmediateStopCase {
  std::string name;
  std::vector<double> b;
  std::vector<std::uint8_t> male;
};

void PrintTo(const ImmediateStopCase& param, std::ostream* os) { *os << param.name; }

class ImmediateStop : public ::testing::TestWithParam<ImmediateStopCase> {};

TEST_P(ImmediateStop, EndsAtOnceWithZeroCountsAndNoProduct) {
  const ImmediateStopCase& param = GetParam();
  const std::size_t n = param.b.size();
  const Matrix z = testing::random_instance(n, 4, 11).z;
  const GramRouteKinship kinship(view_of(z), 1.0);
  const SupportFirstOutcome out =
      solve_sexed_impl(kinship, 0.1, param.b, param.male, 10.0, 100, 1e-9);
  EXPECT_EQ(out.c, std::vector<double>(n, 0.0));
  EXPECT_TRUE(out.support.empty());
  EXPECT_TRUE(same_double(out.gain, +0.0));
  EXPECT_TRUE(same_double(out.quad, +0.0));
  EXPECT_EQ(out.iterations, 0u);
  EXPECT_EQ(out.products, 0u);
  EXPECT_EQ(out.status, OutcomeStatus::MaxIter);
  EXPECT_EQ(kinship.products(), 0u);
  EXPECT_EQ(kinship.gram_call_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sexed, ImmediateStop,
    ::testing::Values(ImmediateStopCase{"no_candidates", {}, {}},
                      ImmediateStopCase{"all_male", {3.0, 1.0, 2.0}, {1, 1, 1}},
                      ImmediateStopCase{"all_female", {3.0, 1.0, 2.0}, {0, 0, 0}}),
    [](const auto& info) { return info.param.name; });

TEST(SexedSolve, MaleListShorterThanBIsAnInternalFailure) {
  const Matrix z = testing::random_instance(3, 4, 12).z;
  const std::vector<std::uint8_t> male{1, 0};
  try {
    solve_sexed(view_of(z), 1.0, 0.1, {1.0, 2.0, 3.0}, male, 10.0, 100, 1e-9);
    FAIL() << "expected an InternalFailure";
  } catch (const InternalFailure& failure) {
    EXPECT_STREQ(failure.what(), "index out of range: male[2] with length 2");
  }
}

// ---------------------------------------------------------------------------------------------
// The start pair, read off the MaxIter exit of max_iter = 0, which reports the start vector.

struct StartPairCase {
  std::string name;
  std::vector<double> b;
  std::vector<std::uint8_t> male;
  double tol;
  std::size_t male_start;
  std::size_t female_start;
  Support support;
};

void PrintTo(const StartPairCase& param, std::ostream* os) { *os << param.name; }

class StartPair : public ::testing::TestWithParam<StartPairCase> {};

TEST_P(StartPair, MaxIterZeroReportsTheStartPair) {
  const StartPairCase& param = GetParam();
  const std::size_t n = param.b.size();
  const testing::Instance instance = testing::random_instance(n, 6, 13);
  const double ridge = 0.1;
  const SupportFirstOutcome out = solve_sexed(view_of(instance.z), instance.s, ridge, param.b,
                                              param.male, 10.0, 0, param.tol);

  std::vector<double> start(n, 0.0);
  start[param.male_start] = 0.5;
  start[param.female_start] = 0.5;
  EXPECT_EQ(out.c, start);
  EXPECT_EQ(out.support, param.support);
  EXPECT_EQ(out.iterations, 0u);
  EXPECT_EQ(out.products, 1u);
  EXPECT_EQ(out.status, OutcomeStatus::MaxIter);

  // gain runs over every candidate, so a NaN b anywhere makes it NaN.
  double gain = 0.5 * param.b[param.male_start] + 0.5 * param.b[param.female_start];
  for (const double value : param.b) gain = std::isnan(value) ? kNaN : gain;
  EXPECT_TRUE(same_double(out.gain, gain)) << out.gain << " vs " << gain;
  const Matrix g = testing::explicit_g(instance.z, instance.s, ridge);
  const auto m = static_cast<Eigen::Index>(param.male_start);
  const auto f = static_cast<Eigen::Index>(param.female_start);
  EXPECT_NEAR(out.quad, 0.25 * (g(m, m) + g(f, f) + 2.0 * g(m, f)), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Sexed, StartPair,
    ::testing::Values(
        // Males 2 and 4 share the largest b, females 1 and 3 too: the lower index wins each.
        StartPairCase{"ties_go_to_the_lowest_index",
                      {1.0, 2.0, 3.0, 2.0, 3.0},
                      {1, 0, 1, 0, 1},
                      1e-9,
                      2,
                      1,
                      {1, 2}},
        // The first male is the best until a strictly larger b comes, which a NaN never is.
        StartPairCase{"nan_at_the_first_male_stays",
                      {kNaN, 5.0, 9.0, 1.0},
                      {1, 0, 1, 0},
                      1e-9,
                      0,
                      1,
                      {0, 1}},
        StartPairCase{"nan_after_the_first_never_wins",
                      {1.0, 2.0, kNaN, kNaN},
                      {0, 1, 1, 0},
                      1e-9,
                      1,
                      0,
                      {0, 1}},
        // The MaxIter support keeps only c_j > tol, strictly.
        StartPairCase{"tol_of_one_half_empties_the_support",
                      {4.0, 1.0, 3.0},
                      {0, 1, 0},
                      0.5,
                      1,
                      0,
                      {}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Two candidates, one of each sex: the contributions are pinned at 1/2 each, and the pair is
// admissible exactly when ((G00 + G11) + 2 G01) / 4 <= k + 1e-9.
//
// Z = [[1, 2], [3, -1]], s = 2, ridge 0.25: G00 = 2.75, G11 = 5.25, G01 = 0.5 (all exact), so the
// form is 9 / 4 = 2.25 exactly, and G c = [1.625, 2.875] at c = [1/2, 1/2], also exact.

class PairOfCandidates : public ::testing::TestWithParam<bool> {};

TEST_P(PairOfCandidates, AdmissibleUpToTheSlackBoundInclusive) {
  const bool at_bound = GetParam();
  const Matrix z = matrix_of_rows({{1.0, 2.0}, {3.0, -1.0}}, 2);
  const double form = 2.25;
  // The smallest k whose slack bound reaches the form, and the double just below it.
  double k = form - 1e-9;
  while (k + 1e-9 < form) k = std::nextafter(k, form);
  while (std::nextafter(k, 0.0) + 1e-9 >= form) k = std::nextafter(k, 0.0);
  ASSERT_EQ(k + 1e-9, form);
  ASSERT_LT(k, form);  // the plain k would refuse the pair
  if (!at_bound) k = std::nextafter(k, 0.0);

  // Candidate 0 is the female, so the support is [1, 0].
  const std::vector<double> b{0.5, -1.0};
  const std::uint32_t max_iter = 7;
  const SupportFirstOutcome out =
      solve_sexed(view_of(z), 2.0, 0.25, b, {0, 1}, k, max_iter, 1e-9);
  EXPECT_EQ(out.c, (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(out.support, (Support{0, 1}));
  EXPECT_EQ(out.gain, -0.25);
  EXPECT_EQ(out.quad, form);
  if (at_bound) {
    EXPECT_EQ(out.status, OutcomeStatus::Solved);
    EXPECT_EQ(out.iterations, 1u);
    EXPECT_EQ(out.products, 1u);
  } else {
    // No outsider for the fallback entry: one product there and one at the exit.
    EXPECT_EQ(out.status, OutcomeStatus::MaxIter);
    EXPECT_EQ(out.iterations, max_iter);
    EXPECT_EQ(out.products, 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Sexed, PairOfCandidates, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "form_at_slack_bound_is_solved"
                                                         : "form_above_slack_bound_is_max_iter");
                         });

// ---------------------------------------------------------------------------------------------
// The pair's closed form on its own: the multipliers follow the members' sexes, not their
// positions, and a NaN form is not above the bound.

struct PairFormCase {
  std::string name;
  std::vector<std::uint8_t> male_S;
  double off_diagonal;
  double mu_male;
  double mu_female;
};

void PrintTo(const PairFormCase& param, std::ostream* os) { *os << param.name; }

class PairForm : public ::testing::TestWithParam<PairFormCase> {};

TEST_P(PairForm, PinsOneHalfEachAndTakesEachSexsB) {
  const PairFormCase& param = GetParam();
  Matrix block(2, 2);
  block << 1.0, param.off_diagonal, param.off_diagonal, 1.0;
  const std::optional<detail::ClosedForm> form =
      detail::closed_form_sexed(block, {3.0, 7.0}, param.male_S, 0.5);
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ(form->c_S, (std::vector<double>{0.5, 0.5}));
  EXPECT_TRUE(same_double(form->lambda, +0.0));
  EXPECT_EQ(form->mu_male, param.mu_male);
  EXPECT_EQ(form->mu_female, param.mu_female);
}

INSTANTIATE_TEST_SUITE_P(
    Sexed, PairForm,
    ::testing::Values(PairFormCase{"male_first", {1, 0}, -0.5, 3.0, 7.0},
                      PairFormCase{"female_first", {0, 1}, -0.5, 7.0, 3.0},
                      PairFormCase{"nan_form_is_admitted", {1, 0}, kNaN, 3.0, 7.0}),
    [](const auto& info) { return info.param.name; });

// Every way a support can have no admissible solution.

struct NoSolutionCase {
  std::string name;
  Matrix block;
  std::vector<double> b_S;
  std::vector<std::uint8_t> male_S;
  double k;
};

void PrintTo(const NoSolutionCase& param, std::ostream* os) { *os << param.name; }

class NoAdmissibleSolution : public ::testing::TestWithParam<NoSolutionCase> {};

TEST_P(NoAdmissibleSolution, GivesNothing) {
  const NoSolutionCase& param = GetParam();
  EXPECT_FALSE(detail::closed_form_sexed(param.block, param.b_S, param.male_S, param.k));
}

INSTANTIATE_TEST_SUITE_P(
    Sexed, NoAdmissibleSolution,
    ::testing::Values(
        NoSolutionCase{"only_males", Matrix::Identity(3, 3), {1.0, 2.0, 3.0}, {1, 1, 1}, 10.0},
        NoSolutionCase{"only_females", Matrix::Identity(3, 3), {1.0, 2.0, 3.0}, {0, 0, 0}, 10.0},
        NoSolutionCase{"single_member", Matrix::Identity(1, 1), {1.0}, {1}, 10.0},
        // Pair form (1 + 1) / 4 = 0.5 above 0.25 + 1e-9.
        NoSolutionCase{"pair_above_slack_bound", Matrix::Identity(2, 2), {1.0, 2.0}, {1, 0}, 0.25},
        NoSolutionCase{"factorisation_fails", -Matrix::Identity(3, 3), {1.0, 2.0, 3.0}, {1, 0, 0},
                       10.0},
        // G = 1e10 I: the sums of G^-1 columns are about 1e-10, their determinant about 1e-20,
        // far below the floor of 1e-14.
        NoSolutionCase{"negligible_determinant", 1e10 * Matrix::Identity(3, 3), {1.0, 2.0, 3.0},
                       {1, 0, 0}, 1e12},
        // With G = I the smallest form meeting both sums is 1/4 + 1/8 = 0.375 > 0.3: no real
        // root.
        NoSolutionCase{"bound_below_smallest_form", Matrix::Identity(3, 3), {1.0, 2.0, 3.0},
                       {1, 0, 0}, 0.3},
        // With G = I and b constant within each sex, x = 0 exactly: both roots are zero, and a
        // root of zero is skipped.
        NoSolutionCase{"b_constant_within_each_sex", Matrix::Identity(3, 3), {1.0, 2.0, 2.0},
                       {1, 0, 0}, 1.0}),
    [](const auto& info) { return info.param.name; });

// One male (pinned at 1/2) and two females c1 + c2 = 1/2, with
//   G = [[1, 1, 2], [1, 2, 3], [2, 3, 6]]  (Z rows [1,0,0], [1,1,0], [2,1,1]).
// Along the sums, c^T G c = 1.25 + 2 c2 + 2 c2^2, so the form k = 1 is met at
// c2 = -(1 -+ sqrt(1/2)) / 2. With b1 > b2 the better is the smaller c2, -(1 + sqrt(1/2)) / 2;
// there stationarity b - mu_sex = 2 lambda G c holds with lambda = sqrt(1/2) > 0.
TEST(SexedClosedForm, MeetsBothSumsTheBoundAndStationarity) {
  Matrix block(3, 3);
  block << 1, 1, 2, 1, 2, 3, 2, 3, 6;
  const std::vector<double> b_S{1.0, 2.0, 1.0};
  const std::optional<detail::ClosedForm> form =
      detail::closed_form_sexed(block, b_S, {1, 0, 0}, 1.0);
  ASSERT_TRUE(form.has_value());
  const double c2 = -(1.0 + std::sqrt(0.5)) / 2.0;
  const std::vector<double> expected{0.5, 0.5 - c2, c2};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(form->c_S[i], expected[i], 1e-12) << i;
  EXPECT_NEAR(form->lambda, std::sqrt(0.5), 1e-12);
  for (Eigen::Index i = 0; i < 3; ++i) {
    double gc = 0.0;
    for (Eigen::Index j = 0; j < 3; ++j) gc += block(i, j) * form->c_S[static_cast<std::size_t>(j)];
    const double mu = i == 0 ? form->mu_male : form->mu_female;
    EXPECT_NEAR(b_S[static_cast<std::size_t>(i)] - mu, 2.0 * form->lambda * gc, 1e-12) << i;
  }
}

// ---------------------------------------------------------------------------------------------
// Whole paths on hand-built instances (s = 1, max_iter 20), each read back from the Gram
// cache's growth steps.

struct PathCase {
  std::string name;
  std::vector<std::vector<double>> z_rows;
  double ridge;
  std::vector<double> b;
  std::vector<std::uint8_t> male;
  double k;
  double tol;
  std::vector<Support> growth_steps;
  OutcomeStatus status;
  std::uint32_t iterations;
  std::uint32_t products;
  Support support;
  std::vector<double> c;  // checked after MaxIter; a Solved outcome goes to the oracle instead
};

void PrintTo(const PathCase& param, std::ostream* os) { *os << param.name; }

class SexedPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(SexedPath, FollowsItsSupports) {
  const PathCase& param = GetParam();
  const Matrix z = matrix_of_rows(param.z_rows, param.z_rows.front().size());
  const GramRouteKinship kinship(view_of(z), 1.0);
  const SupportFirstOutcome out =
      solve_sexed_impl(kinship, param.ridge, param.b, param.male, param.k, 20, param.tol);
  EXPECT_EQ(kinship.growth_steps(), param.growth_steps);
  EXPECT_EQ(out.status, param.status);
  EXPECT_EQ(out.iterations, param.iterations);
  EXPECT_EQ(out.products, param.products);
  EXPECT_EQ(kinship.products(), param.products);
  EXPECT_EQ(out.support, param.support);
  if (param.status == OutcomeStatus::MaxIter) {
    EXPECT_EQ(out.c, param.c);
  } else {
    EXPECT_TRUE(testing::is_optimal(testing::explicit_g(z, 1.0, param.ridge), param.b, out,
                                    param.k, param.tol, nullptr, &param.male));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sexed, SexedPath,
    ::testing::Values(
        // Candidates: 0 male, 1 and 2 female; G as in MeetsBothSumsTheBoundAndStationarity.
        // The pair [0, 1] has form 1.25 > k = 1, so the fallback entry adds 2, the only
        // outsider. On [0, 1, 2] the closed form gives c = (0.5, 1.354, -0.854); -0.854 is below
        // -tol = -0.6 and only 1.354 is above tol, so the male 0 leaves with 2 and comes back at
        // the end: [1, 0]. Its form is 1.25 again, and the fallback entry finds only 2, which is
        // dropped: MaxIter with the start vector. Products: two fallback entries and the exit.
        PathCase{"drop_leaving_only_females_appends_the_male_start",
                 {{1, 0, 0}, {1, 1, 0}, {2, 1, 1}},
                 0.0,
                 {1.0, 2.0, 1.0},
                 {1, 0, 0},
                 1.0,
                 0.6,
                 {{0}, {0, 1}, {0, 1, 2}, {1}, {1, 0}},
                 OutcomeStatus::MaxIter,
                 20,
                 3,
                 {},
                 {0.5, 0.5, 0.0}},
        // Candidates: 0 female, 1, 2, 3 male; ridge 1, G = [[9, 4, 0, 0], [4, 3, 0, 0],
        // [0, 0, 9, -8], [0, 0, -8, 9]]. Start pair [3, 0], form 4.5 > k = 2. G c at the start is
        // (4.5, 2, -4, 4.5): the fallback entry adds 2, and then 1, since on [3, 0, 2] the
        // smallest form meeting both sums is 2.375 > k (no real root). On [3, 0, 2, 1] the
        // closed form gives c = (0.710, 0.5, 0.659, -0.870): 1 is below -tol = -0.75 and nobody
        // is above tol, so all four leave and S restarts as [3, 0]. The fallback entry then finds
        // only 1 and 2, both dropped.
        PathCase{"drop_leaving_nobody_restarts_from_the_start_pair",
                 {{-2, -2}, {-1, -1}, {2, -2}, {-2, 2}},
                 1.0,
                 {-1.0, -4.0, 0.0, 4.0},
                 {0, 1, 1, 1},
                 2.0,
                 0.75,
                 {{3}, {3, 0}, {3, 0, 2}, {3, 0, 2, 1}, {3}, {3, 0}},
                 OutcomeStatus::MaxIter,
                 20,
                 4,
                 {},
                 {0.5, 0.0, 0.0, 0.5}},
        // Candidates: 1, 3 male; 0, 2, 4 female; ridge 1. Start pair [3, 4] (form 1.5 > 1.25),
        // the fallback entry adds 2. On [3, 4, 2]: lambda 2.309, mu_M -11.92, mu_F 0.778. The
        // male outsider 1 prices at 3.986 against mu_M (-8.711 against mu_F) and the female 0 at
        // -8.899 against mu_F (3.798 against mu_M): 1 enters, and [3, 4, 2, 1] is optimal.
        PathCase{"male_outsider_priced_against_the_male_multiplier",
                 {{-2, -2}, {0, -1}, {2, 2}, {2, -2}, {-2, 0}},
                 1.0,
                 {-3.0, -4.0, -4.0, 1.0, 0.0},
                 {0, 1, 0, 1, 0},
                 1.25,
                 1e-9,
                 {{3}, {3, 4}, {3, 4, 2}, {3, 4, 2, 1}},
                 OutcomeStatus::Solved,
                 3,
                 3,
                 {1, 2, 3, 4},
                 {}},
        // Candidates: 1, 2 male; 0, 3, 4 female; ridge 1. Start pair [1, 0] (form 4 > 2), the
        // fallback entry adds 2. On [1, 0, 2]: lambda 0.0909, mu_M 2.571, mu_F -2.584. The female
        // outsiders price at -0.299 (3) and 0.610 (4) against mu_F, but at -5.455 and -4.545
        // against mu_M: 4 enters, and [1, 0, 2, 4] is optimal.
        PathCase{"female_outsider_priced_against_the_female_multiplier",
                 {{0, 2, -1}, {-1, 1, -1}, {0, -2, 2}, {-1, -2, -2}, {-1, -1, -1}},
                 1.0,
                 {-2.0, 3.0, 2.0, -3.0, -2.0},
                 {0, 1, 1, 0, 0},
                 2.0,
                 1e-9,
                 {{1}, {1, 0}, {1, 0, 2}, {1, 0, 2, 4}},
                 OutcomeStatus::Solved,
                 3,
                 3,
                 {0, 1, 2, 4},
                 {}},
        // Candidates: 0 female, 1, 2, 3 male; ridge 1, tol 0.15. Start pair [2, 0] (form
        // 3.75 > 1.25); G c at the start is (3, -3.5, 4.5, -2.5), so the fallback entry adds 1.
        // On [2, 0, 1] the male outsider 3 prices at 0.841 and enters. On [2, 0, 1, 3] the
        // closed form gives c = (0.232, 0.5, -0.098, 0.366): -0.098 is negative but not below
        // -tol, so the pass accepts it, and with no outsider left the loop is Solved with
        // candidate 1 in the support at its negative contribution (both sums still 1/2).
        PathCase{"member_between_minus_tol_and_zero_is_accepted",
                 {{-1, 1}, {1, -2}, {-2, 1}, {1, -1}},
                 1.0,
                 {4.0, -4.0, 0.0, -3.0},
                 {0, 1, 1, 1},
                 1.25,
                 0.15,
                 {{2}, {2, 0}, {2, 0, 1}, {2, 0, 1, 3}},
                 OutcomeStatus::Solved,
                 3,
                 3,
                 {0, 1, 2, 3},
                 {}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Random instances with both sexes: the outcome is Solved and optimal by the KKT oracle, the same
// bit for bit when run again, and the same up to rounding through a Kinship whose Gram cache
// takes the gram route (entries divided by s rather than multiplied by 1/s).

class RandomSexed : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(RandomSexed, SolvedOptimalAndIndependentOfTheGramRoute) {
  const std::uint64_t seed = GetParam();
  const std::size_t n = 12 + 6 * (seed % 4);
  const testing::Instance instance = testing::random_instance(n, 3 * n, seed);
  std::mt19937_64 rng(seed + 1000);
  std::vector<std::uint8_t> male(n);
  for (std::size_t i = 0; i < n; ++i) male[i] = static_cast<std::uint8_t>(rng() & 1u);
  male[0] = 1;
  male[1] = 0;
  const double ridge = seed % 2 == 0 ? 0.0 : 0.01;
  const double k = 0.08 + 0.02 * static_cast<double>(seed % 3);
  const double tol = 1e-9;
  const GenotypeView z = view_of(instance.z);

  const SupportFirstOutcome out =
      solve_sexed(z, instance.s, ridge, instance.b, male, k, 10000, tol);
  ASSERT_EQ(out.status, OutcomeStatus::Solved);
  EXPECT_TRUE(testing::is_optimal(testing::explicit_g(instance.z, instance.s, ridge), instance.b,
                                  out, k, tol, nullptr, &male));

  const SupportFirstOutcome again =
      solve_sexed(z, instance.s, ridge, instance.b, male, k, 10000, tol);
  EXPECT_EQ(again.c, out.c);
  EXPECT_EQ(again.support, out.support);
  EXPECT_TRUE(same_double(again.gain, out.gain));
  EXPECT_TRUE(same_double(again.quad, out.quad));

  const GramRouteKinship kinship(z, instance.s);
  const SupportFirstOutcome routed =
      solve_sexed_impl(kinship, ridge, instance.b, male, k, 10000, tol);
  EXPECT_EQ(routed.status, out.status);
  EXPECT_EQ(routed.support, out.support);
  EXPECT_EQ(routed.iterations, out.iterations);
  EXPECT_EQ(routed.products, out.products);
  ASSERT_EQ(routed.c.size(), out.c.size());
  for (std::size_t j = 0; j < n; ++j) EXPECT_NEAR(routed.c[j], out.c[j], 1e-12) << j;
}

INSTANTIATE_TEST_SUITE_P(Sexed, RandomSexed, ::testing::Range<std::uint64_t>(1, 16));

// ---------------------------------------------------------------------------------------------
// Values tied within a sex on the support make the exact multiplier of the quadratic bound zero
// (a double root at lambda = 0). Rounding can turn that into a tiny positive root; dividing by
// it gave contributions far off both sums, once reported as Solved. A Solved outcome on such
// instances must be feasible up to rounding (sums held to 1e-8: the closed form cannot express
// the slack bound of tied values exactly).

::testing::AssertionResult feasible_up_to_rounding(const Matrix& z, double s, double ridge,
                                                   const SupportFirstOutcome& out,
                                                   const std::vector<std::uint8_t>& male,
                                                   double k, double tol) {
  const Matrix g = testing::explicit_g(z, s, ridge);
  const Eigen::Map<const Vector> c(out.c.data(), static_cast<Eigen::Index>(out.c.size()));
  double male_sum = 0.0, female_sum = 0.0;
  for (std::size_t j = 0; j < out.c.size(); ++j) (male[j] ? male_sum : female_sum) += out.c[j];
  if (std::fabs(male_sum - 0.5) > 1e-8 || std::fabs(female_sum - 0.5) > 1e-8) {
    return ::testing::AssertionFailure() << "sums " << male_sum << ", " << female_sum;
  }
  if (c.dot(g * c) > k * (1 + 1e-6)) return ::testing::AssertionFailure() << "c'Gc above k";
  if (c.minCoeff() < -tol) return ::testing::AssertionFailure() << "negative contribution";
  return ::testing::AssertionSuccess();
}

TEST(SexedSolve, TiedValuesNeverGiveAnInfeasibleSolvedOutcome) {
  const Matrix z = matrix_of_rows(
      {{-2, 1}, {2, 2}, {-2, -1}, {2, 1}, {2, 2}, {0, 0}, {1, -1}, {-2, 0}}, 2);
  const std::vector<double> b = {1, 2, 2, 2, 0, 1, 1, 1};
  const std::vector<std::uint8_t> male = {0, 0, 0, 0, 0, 0, 1, 1};
  const double k = 1.75, ridge = 1.0, tol = 1e-9;
  const SupportFirstOutcome out = solve_sexed(view_of(z), 1.0, ridge, b, male, k, 10000, tol);
  if (out.status == OutcomeStatus::Solved) {
    EXPECT_TRUE(feasible_up_to_rounding(z, 1.0, ridge, out, male, k, tol));
  }
}

class TiedSexed : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(TiedSexed, SolvedOutcomesAreFeasible) {
  const std::uint64_t seed = GetParam();
  const std::size_t n = 16;
  const testing::Instance instance = testing::random_instance(n, 24, seed);
  std::mt19937_64 rng(seed + 77);
  std::vector<double> b(n);
  std::vector<std::uint8_t> male(n);
  for (std::size_t i = 0; i < n; ++i) {
    b[i] = static_cast<double>(rng() % 3);
    male[i] = static_cast<std::uint8_t>(rng() & 1u);
  }
  male[0] = 1;
  male[1] = 0;
  const double ridge = 0.01, k = 0.1, tol = 1e-9;
  const SupportFirstOutcome out =
      solve_sexed(view_of(instance.z), instance.s, ridge, b, male, k, 10000, tol);
  if (out.status == OutcomeStatus::Solved) {
    EXPECT_TRUE(feasible_up_to_rounding(instance.z, instance.s, ridge, out, male, k, tol));
  }
}

INSTANTIATE_TEST_SUITE_P(Sexed, TiedSexed, ::testing::Range<std::uint64_t>(1, 31));

}  // namespace
}  // namespace tarn::support_first
