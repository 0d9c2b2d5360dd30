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
#include <vector>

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
      // Found by searching small dyadic problems. Males 3 (cap 0.375) and 5 (cap 0.25) end up
      // in U together, so r_m = 1/2 - 0.625 < 0 and the pair [4, 0] of pass 5 has no
      // admissible solution: the fallback entry adds 2 instead, whose closed form fails too,
      // and the next fallback entry finds nobody. c is the pair form accepted in pass 3
      // (0.125 and 0.3125, what U left each sex then) with the caps of U.
      {"AtCapMalesAboveHalf",
       z_from_rows({{1, 1, 1, -1},
                    {1, 0, 0.5, 1},
                    {0.5, 0, -0.5, -0.5},
                    {0, -1, -0.5, 0.5},
                    {-0.5, -1, -0.5, -1},
                    {0.5, 0.5, 0, -0.5}}),
       0.5, {0.5, 1.5, 0.5, 1.5, 1.25, 1}, {1, 0, 1, 1, 0, 1},
       {0.5, 0.1875, 0.125, 0.375, 0.625, 0.25}, 1.125, 50,
       {0.125, 0.1875, 0, 0.375, 0.3125, 0}, {0, 1, 3, 4}, 50, 9, OutcomeStatus::MaxIter},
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
