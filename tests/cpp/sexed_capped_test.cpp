// The sexed capped solve: its paths on small hand-built instances, its closed form against the
// conditions it solves, and optimality of its Solved outcomes on random instances.
#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bundled_example.hpp"
#include "capped_reference.hpp"
#include "support_first/sexed_capped.hpp"
#include "tarn/support_first.hpp"
#include "test_instances.hpp"

namespace tarn::support_first {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTol = 1e-9;

using testing::identity_z;
using testing::oracle_gain;
using testing::oracle_quad;
using testing::z_from_rows;

// ---------------------------------------------------------------------------------------------
// Paths with a known outcome, on instances small enough to follow by hand.

struct PathCase {
  std::string name;
  Matrix z;
  double ridge;
  std::vector<double> b;
  std::vector<std::uint8_t> male;
  std::vector<double> caps;
  double k;
  std::uint32_t max_iter;
  // Expected outcome.
  std::vector<double> c;
  std::vector<std::size_t> support;
  std::uint32_t iterations;
  std::uint32_t products;
  OutcomeStatus status;
};

void PrintTo(const PathCase& param, std::ostream* os) { *os << param.name; }

// A small dyadic instance on which a closed form puts a male above his cap beside a male far
// below zero, while another male is already held at his cap.
Matrix at_cap_males_z() {
  return z_from_rows({{1, 1, 1, -1},
                      {1, 0, 0.5, 1},
                      {0.5, 0, -0.5, -0.5},
                      {0, -1, -0.5, 0.5},
                      {-0.5, -1, -0.5, -1},
                      {0.5, 0.5, 0, -0.5}});
}
std::vector<double> at_cap_males_b() { return {0.5, 1.5, 0.5, 1.5, 1.25, 1}; }
std::vector<std::uint8_t> at_cap_males_male() { return {1, 0, 1, 1, 0, 1}; }
std::vector<double> at_cap_males_caps() { return {0.5, 0.1875, 0.125, 0.375, 0.625, 0.25}; }

std::vector<PathCase> path_cases() {
  const double just_under_half = 0.5 - 5e-10;
  return {
      // Immediate stops: nothing to choose from, or a sum constraint nobody can meet.
      {"NoCandidates", Matrix(0, 0), 0.0, {}, {}, {}, 1.0, 10, {}, {}, 0, 0,
       OutcomeStatus::MaxIter},
      {"OnlyMales", identity_z(3), 0.0, {1, 2, 3}, {1, 1, 1}, {1, 1, 1}, 1.0, 10, {0, 0, 0}, {},
       0, 0, OutcomeStatus::MaxIter},
      {"OnlyFemales", identity_z(2), 0.0, {1, 2}, {0, 0}, {1, 1}, 1.0, 10, {0, 0}, {}, 0, 0,
       OutcomeStatus::MaxIter},
      // max_iter = 0: the start pair (best male 1, best female 2) at min(cap, 1/2) each, and
      // the exit's product.
      {"NoPasses", identity_z(4), 0.0, {1, 2, 3, 1}, {1, 1, 0, 0}, {1, 1, 1, 1}, 1.0, 0,
       {0, 0.5, 0.5, 0}, {1, 2}, 0, 1, OutcomeStatus::MaxIter},
      {"NoPassesCapBelowHalfAndNanCap", identity_z(4), 0.0, {1, 2, 3, 1}, {1, 1, 0, 0},
       {1, 0.3, kNaN, 1}, 1.0, 0, {0, 0.3, 0.5, 0}, {1, 2}, 0, 1, OutcomeStatus::MaxIter},
      // A start value at tol is not above it, so the MaxIter support leaves it out.
      {"NoPassesStartValueAtTol", identity_z(4), 0.0, {1, 2, 3, 1}, {1, 1, 0, 0},
       {1, kTol, 1, 1}, 1.0, 0, {0, kTol, 0.5, 0}, {2}, 0, 1, OutcomeStatus::MaxIter},
      // Equal values: the first male (1) and the first female (0) start.
      {"NoPassesEqualValuesPickLowestIndex", identity_z(4), 0.0, {1, 1, 1, 1}, {0, 1, 0, 1},
       {1, 1, 1, 1}, 1.0, 0, {0.5, 0.5, 0, 0}, {0, 1}, 0, 1, OutcomeStatus::MaxIter},
      // The start pair alone: its form (1/4 + 1/4 with G = I) is exactly k, or within the
      // pair's slack of it; it is Solved in one pass with the accept step's product only.
      {"PairAtK", identity_z(2), 0.0, {1, 2}, {1, 0}, {1, 1}, 0.5, 10, {0.5, 0.5}, {0, 1}, 1, 1,
       OutcomeStatus::Solved},
      {"PairWithinSlack", identity_z(2), 0.0, {1, 2}, {1, 0}, {1, 1}, 0.5 - 5e-10, 10,
       {0.5, 0.5}, {0, 1}, 1, 1, OutcomeStatus::Solved},
      // Above k + 1e-9: the fallback entry (one product) finds no outsider.
      {"PairAboveK", identity_z(2), 0.0, {1, 2}, {1, 0}, {1, 1}, 0.4, 10, {0.5, 0.5}, {0, 1}, 10,
       2, OutcomeStatus::MaxIter},
      // The male's 1/2 exceeds his cap by less than tol: he stays and is accepted above it.
      {"AcceptedAboveCapWithinTol", identity_z(2), 0.0, {1, 2}, {1, 0},
       {just_under_half, 1}, 1.0, 10, {0.5, 0.5}, {0, 1}, 1, 1, OutcomeStatus::Solved},
      // Start male 0 (cap 0.3) exceeds his cap in pass 1 and moves to U; the best male
      // outside U, 1, joins in the same pass. Pass 2 makes the at-cap product and gives the
      // pair [2, 1] the rest of each sex, 1/2 and 0.2, then the accept step's product. Pricing
      // with lambda = 0: 0's release bids -(2 - 1), 3's admission 1 - 2.
      {"StartMaleMovesToCapAndReseedJoins", identity_z(4), 0.0, {2, 1, 2, 1}, {1, 1, 0, 0},
       {0.3, 1, 1, 1}, 10.0, 10, {0.3, 0.2, 0.5, 0}, {0, 1, 2}, 2, 2, OutcomeStatus::Solved},
      // The only male exceeds his cap in pass 1, and no male is left outside U to re-seed.
      // No at-cap product was made: the exit's is the only one.
      {"MaleReseedFindsNobody", identity_z(3), 0.0, {1, 2, 1}, {1, 0, 0}, {0.3, 1, 1}, 10.0, 10,
       {0.3, 0.5, 0}, {0, 1}, 10, 1, OutcomeStatus::MaxIter},
      {"FemaleReseedFindsNobody", identity_z(3), 0.0, {1, 2, 1}, {1, 0, 1}, {1, 0.2, 1}, 10.0, 10,
       {0.5, 0.2, 0}, {0, 1}, 10, 1, OutcomeStatus::MaxIter},
      // Found by searching small dyadic problems. Pass 2 moves male 3 (cap 0.375) and female
      // 1 onto their caps, and pass 3 accepts the pair [0, 4] at what U leaves each sex. In pass 4
      // the closed form on [0, 4, 5] puts male 5 above his cap 0.25 while male 0 lies far below
      // zero: moving 5 into U beside 3 would leave the males 1/2 - 0.625 < 0, which no support
      // can take, so 0 is dropped first and 5 stays. Pass 5 gives the pair [4, 5] what U
      // leaves each sex, 0.3125 and 0.125, and nothing prices in. (The plain rule dead-ends
      // here; PlainRuleDeadEndsOnAtCapMalesAboveHalf below.)
      {"AtCapMalesAboveHalf", at_cap_males_z(), 0.5, at_cap_males_b(), at_cap_males_male(),
       at_cap_males_caps(), 1.125, 50, {0, 0.1875, 0, 0.375, 0.3125, 0.125}, {1, 3, 4, 5}, 5, 6,
       OutcomeStatus::Solved},
  };
}

class SexedCappedPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(SexedCappedPath, EndsAsTraced) {
  const PathCase& param = GetParam();
  const SupportFirstOutcome out =
      solve_sexed_capped(view_of(param.z), 1.0, param.ridge, param.b, param.male, param.caps,
                         param.k, param.max_iter, kTol);
  EXPECT_EQ(out.c, param.c);
  EXPECT_EQ(out.support, param.support);
  EXPECT_EQ(out.iterations, param.iterations);
  EXPECT_EQ(out.products, param.products);
  EXPECT_EQ(out.status, param.status);
  const Matrix g = testing::explicit_g(param.z, 1.0, param.ridge);
  EXPECT_DOUBLE_EQ(out.gain, oracle_gain(param.b, out.c));
  EXPECT_DOUBLE_EQ(out.quad, oracle_quad(g, out.c));
  if (out.products == 0) {
    EXPECT_FALSE(std::signbit(out.gain));
    EXPECT_FALSE(std::signbit(out.quad));
  }
}

INSTANTIATE_TEST_SUITE_P(SmallInstances, SexedCappedPath, ::testing::ValuesIn(path_cases()),
                         [](const auto& info) { return info.param.name; });

// The plain classification step on AtCapMalesAboveHalf: pass 4 moves 5 into U beside 3, so
// r_m = 1/2 - 0.625 < 0 and the pair [4, 0] of pass 5 has no admissible solution; the fallback
// entry adds 2 instead, whose closed form fails too, and the next fallback entry finds nobody.
// c is the pair form accepted in pass 3 (0.125 and 0.3125, what U left each sex then) with the
// caps of U.
TEST(SexedCappedPath, PlainRuleDeadEndsOnAtCapMalesAboveHalf) {
  const std::vector<double> b = at_cap_males_b();
  const std::vector<std::uint8_t> male = at_cap_males_male();
  const std::vector<double> caps = at_cap_males_caps();
  const SupportFirstOutcome out =
      testing::reference_capped_run(at_cap_males_z(), 1.0, 0.5, b, &male, caps, 1.125, 50, kTol);
  EXPECT_EQ(out.c, (std::vector<double>{0.125, 0.1875, 0, 0.375, 0.3125, 0}));
  EXPECT_EQ(out.support, (std::vector<std::size_t>{0, 1, 3, 4}));
  EXPECT_EQ(out.iterations, 50u);
  EXPECT_EQ(out.products, 9u);
  EXPECT_EQ(out.status, OutcomeStatus::MaxIter);
}

// Males held at caps that sum to more than 1/2 still arise where the members dropped beside the
// one reaching his cap lie between -tol and 0, which a large tol allows: the solver then follows
// the plain rule. Found by searching small dyadic problems, with tol = 1/8. The start pair
// [0, 4] is over k, the fallback entry adds 6, and pass 2 moves male 0 onto his cap 0.3125. In
// pass 6 male 3 comes out above his cap 0.25 while the males dropped beside him, 2 and 1, lie
// above -1/8: 3 joins 0 in U, r_m = 1/2 - 0.5625 < 0, and the re-seeded pair [4, 2] of pass 7
// has no admissible solution, so the fallback entry adds female 5 instead. Pass 8 moves 4 onto
// her cap beside shallow drops again, and the fallback entry of pass 9 finds nobody. No accept
// step ever ran, so c is the start vector.
TEST(SexedCappedPath, AtCapMalesAboveHalfAfterShallowDrops) {
  const Matrix z = z_from_rows({{0.5, 0.5, 1, -1},
                                {1, -0.5, 0, 0.5},
                                {-0.5, 1, 0.5, 0},
                                {-1, -0.5, 0.5, -1},
                                {0.5, 1, 0, 1},
                                {0.5, 0, 1, 1},
                                {0, -1, -1, -1}});
  const std::vector<double> b = {1.5, 0.5, 1.25, 1.25, 1, 0.5, 0.25};
  const std::vector<std::uint8_t> male = {1, 1, 1, 1, 0, 0, 0};
  const std::vector<double> caps = {0.3125, 0.625, 0.25, 0.25, 0.375, 0.1875, 0.25};
  const double tol = 0.125;
  const SupportFirstOutcome out =
      solve_sexed_capped(view_of(z), 1.0, 0.5, b, male, caps, 0.75, 50, tol);
  EXPECT_EQ(out.c, (std::vector<double>{0.3125, 0, 0, 0, 0.375, 0, 0}));
  EXPECT_EQ(out.support, (std::vector<std::size_t>{0, 4}));
  EXPECT_EQ(out.iterations, 50u);
  EXPECT_EQ(out.products, 13u);
  EXPECT_EQ(out.status, OutcomeStatus::MaxIter);
  EXPECT_TRUE(testing::identical_outcomes(
      out, testing::reference_capped_run(z, 1.0, 0.5, b, &male, caps, 0.75, 50, tol)));
}

// A release through pricing, found by searching small dyadic problems. The only male 0 and
// female 1 start; their pair is over k, so the fallback entry adds female 4, who then exceeds
// her cap 0.1875 and moves to U. The pair is over k again, the fallback entry adds female 2,
// and with lambda > 0 on [0, 1, 2] the price of 4 is negative: she is released and the Solved
// outcome holds her below her cap. Products: fallback 1; at-cap and fallback in pass 3; at-cap
// and accept in pass 4; accept in pass 5.
TEST(SexedCappedPricing, ReleasesAnAtCapMember) {
  const Matrix z = z_from_rows(
      {{-1, -1, -0.5}, {0, 0.5, -1}, {-0.5, 0, 0.5}, {-0.5, 0, -0.5}, {0.5, -0.5, 1}});
  const std::vector<double> b = {1.25, 1.25, 1, 0.75, 0.25};
  const std::vector<std::uint8_t> male = {1, 0, 0, 0, 0};
  const std::vector<double> caps = {1, 0.5, 0.5, 1, 0.1875};
  const double k = 0.875;
  const SupportFirstOutcome out = solve_sexed_capped(view_of(z), 1.0, 1.0, b, male, caps, k, 50,
                                                     kTol);
  ASSERT_EQ(out.status, OutcomeStatus::Solved);
  EXPECT_EQ(out.iterations, 5u);
  EXPECT_EQ(out.products, 6u);
  EXPECT_LT(out.c[4], caps[4] - kTol);
  EXPECT_GT(out.c[4], kTol);
  const Matrix g = testing::explicit_g(z, 1.0, 1.0);
  EXPECT_TRUE(testing::is_optimal(g, b, out, k, kTol, &caps, &male));
}

// ---------------------------------------------------------------------------------------------
// The pair's closed form: each sex's member takes what U left that sex, with a fixed slack of
// 1e-9 on both masses and on the whole quadratic form.

struct PairCase {
  std::string name;
  std::vector<std::uint8_t> male_S;
  double r_m;
  double r_f;
  double q_U;
  double k;
  bool admissible;
};

void PrintTo(const PairCase& param, std::ostream* os) { *os << param.name; }

class SexedCappedPair : public ::testing::TestWithParam<PairCase> {};

TEST_P(SexedCappedPair, TakesTheMassLeftToEachSex) {
  const PairCase& param = GetParam();
  // With this block, h and c = (1/2, 1/2) the whole form is q_U + (2 (1/8 + 1/8) + (1/4 +
  // (1/4 + 1/4))) = q_U + 1.25.
  Matrix block(2, 2);
  block << 1.0, 0.5, 0.5, 1.0;
  const std::vector<double> b_S = {0.7, 0.2};
  const std::optional<detail::ClosedForm> form = detail::closed_form_sexed_capped(
      block, b_S, param.male_S, {0.25, 0.25}, param.q_U, param.r_m, param.r_f, param.k);
  ASSERT_EQ(form.has_value(), param.admissible);
  if (!form) return;
  const std::size_t male_member = param.male_S[0] != 0 ? 0 : 1;
  const std::size_t female_member = 1 - male_member;
  ASSERT_EQ(form->c_S.size(), 2u);
  EXPECT_EQ(form->c_S[male_member], param.r_m);
  EXPECT_EQ(form->c_S[female_member], param.r_f);
  EXPECT_EQ(form->mu_male, b_S[male_member]);
  EXPECT_EQ(form->mu_female, b_S[female_member]);
  EXPECT_EQ(form->lambda, 0.0);
  EXPECT_FALSE(std::signbit(form->lambda));
}

INSTANTIATE_TEST_SUITE_P(
    Slack, SexedCappedPair,
    ::testing::Values(
        PairCase{"MaleFirstAtK", {1, 0}, 0.5, 0.5, 0.25, 1.5, true},
        PairCase{"FemaleFirst", {0, 1}, 0.5, 0.5, 0.25, 1.5, true},
        PairCase{"FormWithinSlack", {1, 0}, 0.5, 0.5, 0.25, 1.5 - 5e-10, true},
        PairCase{"FormBeyondSlack", {1, 0}, 0.5, 0.5, 0.25, 1.5 - 2e-9, false},
        PairCase{"NanFormPasses", {1, 0}, 0.5, 0.5, kNaN, 1.5, true},
        PairCase{"UnequalMasses", {0, 1}, 0.2, 0.5, 0.0, 10.0, true},
        PairCase{"MaleMassWithinSlack", {1, 0}, -5e-10, 0.5, 0.0, 10.0, true},
        PairCase{"MaleMassBeyondSlack", {1, 0}, -2e-9, 0.5, 0.0, 10.0, false},
        PairCase{"FemaleMassBeyondSlack", {0, 1}, 0.5, -2e-9, 0.0, 10.0, false},
        PairCase{"TwoMales", {1, 1}, 0.5, 0.5, 0.0, 10.0, false},
        PairCase{"TwoFemales", {0, 0}, 0.5, 0.5, 0.0, 10.0, false}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// The closed form on three or more members against the conditions it solves: with the at-cap
// part of a larger G, each sex's members sum to the mass left to it, the whole c^T G c equals
// k, and c_S is stationary for the two mu and a positive lambda.

TEST(SexedCappedClosedForm, SolvesItsConditions) {
  for (const std::uint64_t seed : {21u, 22u, 23u, 24u, 25u}) {
    SCOPED_TRACE(seed);
    const std::size_t p = 3 + seed % 3;
    const std::size_t held = 2;
    const testing::Instance instance = testing::random_instance(p + held, 40, seed);
    const Matrix g = testing::explicit_g(instance.z, instance.s, 0.05);
    const Eigen::Index ip = static_cast<Eigen::Index>(p);
    const Matrix block = g.topLeftCorner(ip, ip);
    // Members alternate female, male, female, ...; a male and a female held at 0.1 each.
    std::vector<std::uint8_t> male_S(p);
    Vector ind_m = Vector::Zero(ip), ind_f = Vector::Zero(ip);
    for (std::size_t i = 0; i < p; ++i) {
      male_S[i] = i % 2 == 1 ? 1 : 0;
      (male_S[i] != 0 ? ind_m : ind_f)[static_cast<Eigen::Index>(i)] = 1.0;
    }
    Vector c_U = Vector::Zero(static_cast<Eigen::Index>(p + held));
    c_U.tail(static_cast<Eigen::Index>(held)).setConstant(0.1);
    const Vector g_U = g * c_U;
    const double q_U = c_U.dot(g_U);
    const double r_m = 0.4, r_f = 0.4;
    const std::vector<double> b_S(instance.b.begin(), instance.b.begin() + ip);
    const Vector h_vec = g_U.head(ip);
    const std::vector<double> h(h_vec.data(), h_vec.data() + ip);

    // The least whole form under both sums: c = G^-1 (mu_m 1_M + mu_f 1_F - h) with the two
    // mu from the 2 x 2 system of the sums; k a little above it so that it binds.
    const Eigen::LDLT<Matrix> factor(block);
    const Vector inv_m = factor.solve(ind_m), inv_f = factor.solve(ind_f);
    const Vector inv_h = factor.solve(h_vec);
    Eigen::Matrix2d system;
    system << ind_m.dot(inv_m), ind_m.dot(inv_f), ind_f.dot(inv_m), ind_f.dot(inv_f);
    const Eigen::Vector2d mu = system.partialPivLu().solve(
        Eigen::Vector2d(r_m + ind_m.dot(inv_h), r_f + ind_f.dot(inv_h)));
    const Vector least_c = mu[0] * inv_m + mu[1] * inv_f - inv_h;
    const double least = least_c.dot(block * least_c) + 2.0 * h_vec.dot(least_c) + q_U;
    const double k = least + 0.02;

    const std::optional<detail::ClosedForm> form =
        detail::closed_form_sexed_capped(block, b_S, male_S, h, q_U, r_m, r_f, k);
    ASSERT_TRUE(form.has_value());
    const Vector c_S = Eigen::Map<const Vector>(form->c_S.data(), ip);
    EXPECT_NEAR(ind_m.dot(c_S), r_m, 1e-12);
    EXPECT_NEAR(ind_f.dot(c_S), r_f, 1e-12);
    EXPECT_NEAR(c_S.dot(block * c_S) + 2.0 * h_vec.dot(c_S) + q_U, k, 1e-10);
    EXPECT_GT(form->lambda, 0.0);
    const Vector stationarity = Eigen::Map<const Vector>(b_S.data(), ip) -
                                form->mu_male * ind_m - form->mu_female * ind_f -
                                (2.0 * form->lambda) * (block * c_S + h_vec);
    EXPECT_LT(stationarity.cwiseAbs().maxCoeff(), 1e-9);
  }
}

// ---------------------------------------------------------------------------------------------
// Optimality on random instances with both sexes: tight caps (0.1 to 0.3 each) on even seeds, a
// mix of very tight (0.08) and absent (1.0) caps on odd seeds, and k from near the least
// reachable c^T G c to well above it.

class SexedCappedRandom : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(SexedCappedRandom, SolvedOutcomeIsOptimal) {
  const std::uint64_t seed = GetParam();
  const std::size_t n = 12 + 4 * (seed % 5);
  const testing::Instance instance = testing::random_instance(n, 60, 2000 + seed);
  const double ridge = 0.01;
  const Matrix g = testing::explicit_g(instance.z, instance.s, ridge);
  std::mt19937_64 rng(seed);
  std::vector<double> caps(n);
  std::vector<std::uint8_t> male(n);
  for (std::size_t j = 0; j < n; ++j) {
    const double u = testing::uniform01(rng);
    caps[j] = seed % 2 == 0 ? 0.1 + 0.2 * u : (u < 0.5 ? 0.08 : 1.0);
    male[j] = testing::uniform01(rng) < 0.5 ? 1 : 0;
  }
  const double mean_entry = g.sum() / static_cast<double>(n * n);
  const double mean_diagonal = g.diagonal().mean();
  const double fraction = 0.2 + 0.06 * static_cast<double>((seed * 7) % 10);
  const double k = mean_entry + fraction * (mean_diagonal / 4.0 - mean_entry);

  const SupportFirstOutcome out = solve_sexed_capped(view_of(instance.z), instance.s, ridge,
                                                     instance.b, male, caps, k, 10000, kTol);
  ASSERT_EQ(out.status, OutcomeStatus::Solved);
  EXPECT_TRUE(testing::is_optimal(g, instance.b, out, k, kTol, &caps, &male));
}

INSTANTIATE_TEST_SUITE_P(Seeds, SexedCappedRandom, ::testing::Range<std::uint64_t>(1, 21));

// ---------------------------------------------------------------------------------------------
// Dead ends of the classification step: where moving a member onto its cap beside one far below
// zero would leave a sex less than tol, the solver drops first (see the capped tests, and
// AtCapMalesAboveHalf above). reference_capped_run keeps the plain rule.

constexpr std::uint32_t kPasses = 2000;

SupportFirstOutcome solve_problem(const testing::CappedProblem& problem) {
  return solve_sexed_capped(view_of(problem.instance.z), problem.instance.s, problem.ridge,
                            problem.instance.b, problem.male, problem.caps, problem.k, kPasses,
                            kTol);
}

SupportFirstOutcome reference_for(const testing::CappedProblem& problem) {
  return testing::reference_capped_run(problem.instance.z, problem.instance.s, problem.ridge,
                                       problem.instance.b, &problem.male, problem.caps, problem.k,
                                       kPasses, kTol);
}

::testing::AssertionResult optimal(const testing::CappedProblem& problem,
                                   const SupportFirstOutcome& out) {
  const Matrix g = testing::explicit_g(problem.instance.z, problem.instance.s, problem.ridge);
  return testing::is_optimal(g, problem.instance.b, out, problem.k, kTol, &problem.caps,
                             &problem.male);
}

using tarn::testing::DeadEndCase;

class SexedCappedDeadEnd : public ::testing::TestWithParam<DeadEndCase> {};

TEST_P(SexedCappedDeadEnd, NowSolvedAtTheOptimum) {
  const testing::CappedProblem problem =
      testing::tight_cap_problem(GetParam().n, GetParam().seed, true);
  ASSERT_EQ(reference_for(problem).status, OutcomeStatus::MaxIter);
  const SupportFirstOutcome out = solve_problem(problem);
  ASSERT_EQ(out.status, OutcomeStatus::Solved);
  EXPECT_TRUE(optimal(problem, out));
}

// Even seeds have one cap for all, odd seeds a cap each; "binds" and "slack" say whether the
// optimum meets c^T G c = k. Under the plain rule the first two run out of candidates and the
// next two spin on a re-seed until max_iter.
INSTANTIATE_TEST_SUITE_P(
    TightCaps, SexedCappedDeadEnd,
    ::testing::Values(DeadEndCase{"CapEachBoundSlack_n6", 6, 11},
                      DeadEndCase{"OneCapBoundSlack_n9", 9, 10},
                      DeadEndCase{"OneCapBoundBinds_n10", 10, 6},
                      DeadEndCase{"OneCapBoundBinds_n11", 11, 4},
                      DeadEndCase{"CapEachBoundBinds_n14", 14, 1}),
    [](const auto& info) { return info.param.name; });

// Every run that the plain rule completes is the solver's, bit for bit; the others, on this
// grid, are now Solved at the optimum.
class SexedCappedAgainstPlainRule
    : public ::testing::TestWithParam<std::tuple<std::size_t, std::uint64_t>> {};

TEST_P(SexedCappedAgainstPlainRule, CompletedRunsAreUnchanged) {
  const auto [n, seed] = GetParam();
  const testing::CappedProblem problem = testing::tight_cap_problem(n, seed, true);
  const SupportFirstOutcome reference = reference_for(problem);
  const SupportFirstOutcome out = solve_problem(problem);
  if (reference.status == OutcomeStatus::Solved) {
    EXPECT_TRUE(testing::identical_outcomes(out, reference));
  } else {
    ASSERT_EQ(out.status, OutcomeStatus::Solved);
    EXPECT_TRUE(optimal(problem, out));
  }
}

INSTANTIATE_TEST_SUITE_P(
    TightCaps, SexedCappedAgainstPlainRule,
    ::testing::Combine(::testing::Values<std::size_t>(6, 10, 16, 24, 32),
                       ::testing::Range<std::uint64_t>(1, 9)),
    [](const auto& info) {
      return "n" + std::to_string(std::get<0>(info.param)) + "_seed" +
             std::to_string(std::get<1>(info.param));
    });

// The bundled example as the quick start solves it, with a cap of 0.05 each. The optimum takes
// the 10 best males and the 10 best females at their caps, with c^T G c below k. The plain rule
// spins there, one product per pass, with a negative gain.
TEST(SexedCappedBundledExample, SolvedAtTheOptimumWithCapsOfFivePercent) {
  const testing::BundledExample example = testing::bundled_example();
  ASSERT_FALSE(example.b.empty());
  const std::vector<double> caps(example.b.size(), 0.05);
  const SupportFirstOutcome out =
      solve_sexed_capped(view_of(example.z), example.s, example.ridge, example.b, example.male,
                         caps, example.k, 10000, kTol);
  ASSERT_EQ(out.status, OutcomeStatus::Solved);
  const Matrix g = testing::explicit_g(example.z, example.s, example.ridge);
  EXPECT_TRUE(testing::is_optimal(g, example.b, out, example.k, kTol, &caps, &example.male));
  ASSERT_EQ(out.support.size(), 20u);
  for (const std::size_t j : out.support) EXPECT_NEAR(out.c[j], 0.05, kTol) << j;

  const SupportFirstOutcome plain = testing::reference_capped_run(
      example.z, example.s, example.ridge, example.b, &example.male, caps, example.k, 1000, kTol);
  EXPECT_EQ(plain.status, OutcomeStatus::MaxIter);
  EXPECT_LT(plain.gain, 0.0);
}

// Two runs of the same call agree bit for bit.
TEST(SexedCappedDeterminism, RepeatedCallsAgreeBitwise) {
  const testing::Instance instance = testing::random_instance(30, 80, 78);
  std::vector<std::uint8_t> male(30);
  for (std::size_t j = 0; j < male.size(); ++j) male[j] = j % 3 == 0 ? 1 : 0;
  const std::vector<double> caps(30, 0.1);
  const auto run = [&] {
    return solve_sexed_capped(view_of(instance.z), instance.s, 0.01, instance.b, male, caps, 0.12,
                              10000, kTol);
  };
  const SupportFirstOutcome first = run();
  const SupportFirstOutcome second = run();
  EXPECT_EQ(first.c, second.c);
  EXPECT_EQ(first.support, second.support);
  EXPECT_EQ(first.iterations, second.iterations);
  EXPECT_EQ(first.products, second.products);
  EXPECT_EQ(first.status, second.status);
  EXPECT_EQ(std::memcmp(&first.gain, &second.gain, sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(&first.quad, &second.quad, sizeof(double)), 0);
}

}  // namespace
}  // namespace tarn::support_first
