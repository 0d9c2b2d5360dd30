// The capped solve: its paths on small hand-built instances, its closed form against the
// conditions it solves, and optimality of its Solved outcomes on random instances.
#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <algorithm>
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
#include "support_first/capped.hpp"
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
  std::vector<double> caps;
  double k;
  std::uint32_t max_iter;
  double tol;
  // Expected outcome.
  std::vector<double> c;
  std::vector<std::size_t> support;
  std::uint32_t iterations;
  std::uint32_t products;
  OutcomeStatus status;
};

std::vector<PathCase> path_cases() {
  const double just_under_one = 1.0 - 5e-10;
  return {
      // Nothing to choose from: no pass and no product.
      {"NoCandidates", Matrix(0, 0), 0.0, {}, {}, 1.0, 10, kTol, {}, {}, 0, 0,
       OutcomeStatus::MaxIter},
      // max_iter = 0: the start vector holds min(cap, 1) at the start candidate (index 1, the
      // largest b), and the exit's product is the only one.
      {"NoPassesCapBelowOne", identity_z(3), 0.0, {1, 3, 2}, {1, 0.4, 1}, 1.0, 0, kTol,
       {0, 0.4, 0}, {1}, 0, 1, OutcomeStatus::MaxIter},
      {"NoPassesCapAboveOne", identity_z(3), 0.0, {1, 3, 2}, {1, 2.5, 1}, 1.0, 0, kTol,
       {0, 1, 0}, {1}, 0, 1, OutcomeStatus::MaxIter},
      {"NoPassesNanCapStartsAtOne", identity_z(3), 0.0, {1, 3, 2}, {1, kNaN, 1}, 1.0, 0, kTol,
       {0, 1, 0}, {1}, 0, 1, OutcomeStatus::MaxIter},
      // A start value at tol is not above it, so the MaxIter support is empty.
      {"NoPassesStartValueAtTol", identity_z(3), 0.0, {1, 3, 2}, {1, kTol, 1}, 1.0, 0, kTol,
       {0, kTol, 0}, {}, 0, 1, OutcomeStatus::MaxIter},
      // G_00 = 1 lies between k and k + 1e-9, which the single member's slack admits; its
      // c_S = rho = 1 exceeds the cap by less than tol, so it stays and is accepted above it.
      {"OneCandidateWithinSlack", identity_z(1), 0.0, {0.5}, {just_under_one}, just_under_one,
       10, kTol, {1.0}, {0}, 1, 1, OutcomeStatus::Solved},
      // The single candidate needs 1 but may take only 0.5: it moves to U and the re-seed finds
      // nobody outside U. No at-cap product was made, so the exit's is the only one.
      {"OneCandidateNoRoomUnderCap", identity_z(1), 0.0, {0.5}, {0.5}, 2.0, 10, kTol, {0.5}, {0},
       10, 1, OutcomeStatus::MaxIter},
      // G_00 = 1 > k + 1e-9: the fallback entry (one product) finds no outsider.
      {"OneCandidateAboveK", identity_z(1), 0.0, {0.5}, {0.5}, 0.9, 10, kTol, {0.5}, {0}, 10, 2,
       OutcomeStatus::MaxIter},
      // Pass 1 moves the start candidate 1 into U and re-seeds with 0; pass 2 makes the at-cap
      // product, gives 0 the rest, 0.7, which exceeds its cap too, and the re-seed finds
      // nobody. c is still the start vector.
      {"TwoCapsOfPointThree", identity_z(2), 0.0, {1, 2}, {0.3, 0.3}, 10.0, 10, kTol, {0, 0.3},
       {1}, 10, 2, OutcomeStatus::MaxIter},
      // Pass 1 moves the start candidate 0 into U and re-seeds with 1, which takes the other
      // half in pass 2 (at-cap product, then the accept step's). Pricing with lambda = 0 bids
      // 1 - 3 for 0's release and 1 - 2 for 2's admission: nobody qualifies.
      {"StartCandidateMovesToCap", identity_z(3), 0.0, {3, 2, 1}, {0.5, 1, 1}, 10.0, 10, kTol,
       {0.5, 0.5, 0}, {0, 1}, 2, 2, OutcomeStatus::Solved},
      // A NaN cap is never exceeded, so the candidate stays in S and is accepted at 1.
      {"NanCapNeverReached", identity_z(1), 0.0, {0.5}, {kNaN}, 2.0, 10, kTol, {1.0}, {0}, 1, 1,
       OutcomeStatus::Solved},
      // Candidate 0 alone has c^T G c = 1 > k, so the fallback entry adds 1; on [0, 1] the
      // closed form is exactly (0.75, 0.25) (G = I, k = 0.625). With tol = 0.25 member 1 sits
      // exactly at tol: it is not below it and stays.
      {"MemberExactlyAtTolStays", identity_z(2), 0.0, {1, 0}, {1, 1}, 0.625, 10, 0.25,
       {0.75, 0.25}, {0, 1}, 2, 2, OutcomeStatus::Solved},
      // The same with tol one step above 0.25: member 1 is dropped, 0 alone is infeasible again,
      // and the fallback entry may not take the dropped 1 back. c is still the start vector.
      {"MemberJustBelowTolIsDropped", identity_z(2), 0.0, {1, 0}, {1, 1}, 0.625, 10,
       std::nextafter(0.25, 1.0), {1, 0}, {0}, 10, 3, OutcomeStatus::MaxIter},
  };
}

void PrintTo(const PathCase& param, std::ostream* os) { *os << param.name; }

class CappedPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(CappedPath, EndsAsTraced) {
  const PathCase& param = GetParam();
  const SupportFirstOutcome out =
      solve_capped(view_of(param.z), 1.0, param.ridge, param.b, param.caps, param.k,
                   param.max_iter, param.tol);
  EXPECT_EQ(out.c, param.c);
  EXPECT_EQ(out.support, param.support);
  EXPECT_EQ(out.iterations, param.iterations);
  EXPECT_EQ(out.products, param.products);
  EXPECT_EQ(out.status, param.status);
  const Matrix g = testing::explicit_g(param.z, 1.0, param.ridge);
  EXPECT_DOUBLE_EQ(out.gain, oracle_gain(param.b, out.c));
  EXPECT_DOUBLE_EQ(out.quad, oracle_quad(g, out.c));
  if (param.b.empty()) {
    EXPECT_FALSE(std::signbit(out.gain));
    EXPECT_FALSE(std::signbit(out.quad));
  }
}

INSTANTIATE_TEST_SUITE_P(SmallInstances, CappedPath, ::testing::ValuesIn(path_cases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Pricing with releases. The instances were found by searching small dyadic problems for the
// pass in question; the counts pin the path, and the outcome must be optimal.

struct PricingCase {
  std::string name;
  std::vector<std::vector<double>> z_rows;
  double ridge;
  std::vector<double> b;
  std::vector<double> caps;
  double k;
  std::uint32_t iterations;
  std::uint32_t products;
  std::size_t released;  // ends strictly below its cap after having been held at it
  // For a tie between an admission and a release: the pass whose pricing step has it, the two
  // bidders, and which of them wins.
  std::uint32_t tie_pass = 0;
  std::size_t admitted = 0;
  std::size_t held = 0;
  bool release_wins = false;
};

std::vector<PricingCase> pricing_cases() {
  return {
      // Start candidate 1 (the first of the two largest b) alone is over k, so the fallback
      // entry adds 0; on [1, 0] candidate 1 exceeds its cap 0.5 and moves to U, and 0 alone
      // takes the rest. Pass 3 admits 2, and with lambda > 0 on [0, 2] candidate 1's price is
      // negative: pass 4 releases it, and the Solved outcome holds it below its cap. Products:
      // fallback 1; at-cap and accept in passes 3 and 4; accept in pass 5.
      {"ReleaseThroughPricing",
       {{-0.5, 0.5, -1}, {1, -0.5, 1}, {0, -0.5, 1}},
       0.75, {0, 0.75, 0.75}, {0.625, 0.5, 1}, 1.25, 5, 6, 1},
      // After two fallback entries and a pass that moves 3 and 1 to U, S = [0] alone prices
      // with lambda = 0 and mu = b_0 = 0.5: candidate 1 in U bids 0.5 - 0.25 for its release
      // and outsider 2 bids 0.75 - 0.5 for its admission, the same 0.25. The lower index, the
      // release of 1, wins.
      {"TieGoesToLowerIndexRelease",
       {{-1, 0.5, 1, 0}, {1, -1, 0, -0.5}, {0, -0.5, -1, 0.5}, {-0.5, 0, 0, 1}},
       0.25, {0.5, 0.25, 0.75, 1.5}, {0.375, 0.375, 1, 0.375}, 0.25, 6, 8, 1,
       /*tie_pass=*/4, /*admitted=*/2, /*held=*/1, /*release_wins=*/true},
      // The mirror image: after two fallback entries and a pass that moves 1 and 3 to U,
      // S = [2] alone prices with mu = b_2 = 0.5; outsider 0 bids 0.75 - 0.5 and
      // candidate 3 in U bids 0.5 - 0.25. The lower index, the admission of 0, wins, and 3 is
      // released only in the next pass.
      {"TieGoesToLowerIndexAdmission",
       {{1, -0.5, 0.5, 1}, {1, -1, -0.5, 0.5}, {0.5, -0.5, 0.5, -1}, {-1, 0.5, -0.5, 1}},
       0.25, {0.75, 1, 0.5, 0.25}, {0.625, 0.375, 0.75, 0.25}, 0.5, 6, 8, 3,
       /*tie_pass=*/4, /*admitted=*/0, /*held=*/3, /*release_wins=*/false},
  };
}

void PrintTo(const PricingCase& param, std::ostream* os) { *os << param.name; }

class CappedPricing : public ::testing::TestWithParam<PricingCase> {};

TEST_P(CappedPricing, FollowsTheRelease) {
  const PricingCase& param = GetParam();
  const Matrix z = z_from_rows(param.z_rows);
  const SupportFirstOutcome out =
      solve_capped(view_of(z), 1.0, param.ridge, param.b, param.caps, param.k, 50, kTol);
  ASSERT_EQ(out.status, OutcomeStatus::Solved);
  EXPECT_EQ(out.iterations, param.iterations);
  EXPECT_EQ(out.products, param.products);
  EXPECT_LT(out.c[param.released], param.caps[param.released] - kTol);
  const Matrix g = testing::explicit_g(z, 1.0, param.ridge);
  EXPECT_TRUE(testing::is_optimal(g, param.b, out, param.k, kTol, &param.caps, nullptr));
  if (param.tie_pass == 0) return;

  // Either winner leads to the same optimum in as many passes, so the tie shows only in the
  // contributions accepted in the pass after it: an admission that lost is still at 0; one that
  // won has a contribution while the candidate that lost its release is still at its cap.
  const SupportFirstOutcome after_tie = solve_capped(view_of(z), 1.0, param.ridge, param.b,
                                                     param.caps, param.k, param.tie_pass + 1, kTol);
  ASSERT_EQ(after_tie.status, OutcomeStatus::MaxIter);
  if (param.release_wins) {
    EXPECT_EQ(after_tie.c[param.admitted], 0.0);
  } else {
    EXPECT_NE(after_tie.c[param.admitted], 0.0);
    EXPECT_EQ(after_tie.c[param.held], param.caps[param.held]);
  }
}

INSTANTIATE_TEST_SUITE_P(SmallInstances, CappedPricing, ::testing::ValuesIn(pricing_cases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// The single-member closed form: fixed slack of 1e-9 on rho and on the whole quadratic form.

struct SingleMemberCase {
  std::string name;
  double rho;
  double h0;
  double q_U;
  double g00;
  double k;
  bool admissible;
};

void PrintTo(const SingleMemberCase& param, std::ostream* os) { *os << param.name; }

class CappedSingleMember : public ::testing::TestWithParam<SingleMemberCase> {};

TEST_P(CappedSingleMember, AdmitsWithinTheSlack) {
  const SingleMemberCase& param = GetParam();
  const Matrix block = Matrix::Constant(1, 1, param.g00);
  const std::optional<detail::ClosedForm> form =
      detail::closed_form_capped(block, {0.7}, {param.h0}, param.q_U, param.rho, param.k);
  ASSERT_EQ(form.has_value(), param.admissible);
  if (!form) return;
  ASSERT_EQ(form->c_S.size(), 1u);
  if (std::isnan(param.rho)) {
    EXPECT_TRUE(std::isnan(form->c_S[0]));
  } else {
    EXPECT_EQ(form->c_S[0], param.rho);
  }
  EXPECT_EQ(form->mu_male, 0.7);
  EXPECT_EQ(form->mu_female, 0.7);
  EXPECT_EQ(form->lambda, 0.0);
  EXPECT_FALSE(std::signbit(form->lambda));
}

INSTANTIATE_TEST_SUITE_P(
    Slack, CappedSingleMember,
    ::testing::Values(
        SingleMemberCase{"RhoWithinSlack", -5e-10, 0.0, 0.0, 1.0, 1.0, true},
        SingleMemberCase{"RhoBeyondSlack", -2e-9, 0.0, 0.0, 1.0, 1.0, false},
        SingleMemberCase{"FormWithinSlack", 1.0, 0.0, 0.0, 1.0, 1.0 - 5e-10, true},
        SingleMemberCase{"FormBeyondSlack", 1.0, 0.0, 0.0, 1.0, 1.0 - 2e-9, false},
        // q_U + (2 h0 rho + rho^2 G00) = 0.25 + (0.5 + 0.25) = 1: the at-cap part counts.
        SingleMemberCase{"AtCapPartAtK", 0.5, 0.5, 0.25, 1.0, 1.0, true},
        SingleMemberCase{"AtCapPartAboveK", 0.5, 0.5, 0.25, 1.0, 0.99, false},
        SingleMemberCase{"NanRhoPassesBothTests", kNaN, 0.0, 0.0, 1.0, 1.0, true}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// The closed form on two or more members against the conditions it solves: with the at-cap part
// of a larger G, c_S sums to rho, the whole c^T G c equals k, and c_S is stationary for its mu
// and a positive lambda.

TEST(CappedClosedForm, SolvesItsConditions) {
  for (const std::uint64_t seed : {11u, 12u, 13u, 14u, 15u}) {
    SCOPED_TRACE(seed);
    const std::size_t p = 3 + seed % 3;
    const std::size_t held = 2;
    const testing::Instance instance = testing::random_instance(p + held, 40, seed);
    const Matrix g = testing::explicit_g(instance.z, instance.s, 0.05);
    const Eigen::Index ip = static_cast<Eigen::Index>(p);
    const Matrix block = g.topLeftCorner(ip, ip);
    // Two candidates held at 0.1 each after the p members.
    Vector c_U = Vector::Zero(static_cast<Eigen::Index>(p + held));
    c_U.tail(static_cast<Eigen::Index>(held)).setConstant(0.1);
    const Vector g_U = g * c_U;
    const double q_U = c_U.dot(g_U);
    const double rho = 0.8;
    std::vector<double> b_S(instance.b.begin(), instance.b.begin() + ip);
    std::vector<double> h(g_U.data(), g_U.data() + ip);
    // k a little above the least whole c^T G c that the sum constraint allows, so that the
    // quadratic constraint has room and binds.
    const Vector ones = Vector::Ones(ip);
    const Vector h_vec = g_U.head(ip);
    const Eigen::LDLT<Matrix> factor(block);
    const Vector inv_h = factor.solve(h_vec);
    const Vector inv_ones = factor.solve(ones);
    const Vector least_c =
        inv_ones * ((rho + ones.dot(inv_h)) / ones.dot(inv_ones)) - inv_h;
    const double least = least_c.dot(block * least_c) + 2.0 * h_vec.dot(least_c) + q_U;
    const double k = least + 0.02;

    const std::optional<detail::ClosedForm> form =
        detail::closed_form_capped(block, b_S, h, q_U, rho, k);
    ASSERT_TRUE(form.has_value());
    const Vector c_S = Eigen::Map<const Vector>(form->c_S.data(), ip);
    EXPECT_NEAR(c_S.sum(), rho, 1e-12);
    EXPECT_NEAR(c_S.dot(block * c_S) + 2.0 * h_vec.dot(c_S) + q_U, k, 1e-10);
    EXPECT_GT(form->lambda, 0.0);
    EXPECT_EQ(form->mu_male, form->mu_female);
    const Vector stationarity = Eigen::Map<const Vector>(b_S.data(), ip) -
                                form->mu_male * ones -
                                (2.0 * form->lambda) * (block * c_S + h_vec);
    EXPECT_LT(stationarity.cwiseAbs().maxCoeff(), 1e-9);
  }
}

// ---------------------------------------------------------------------------------------------
// Optimality on random instances: tight caps (0.1 to 0.3 each) on even seeds, a mix of very
// tight (0.06) and absent (1.0) caps on odd seeds, and k from near the least reachable c^T G c
// to well above it, so that both the caps and the quadratic constraint bind in various mixes.

class CappedRandom : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(CappedRandom, SolvedOutcomeIsOptimal) {
  const std::uint64_t seed = GetParam();
  const std::size_t n = 12 + 4 * (seed % 5);
  const testing::Instance instance = testing::random_instance(n, 60, 1000 + seed);
  const double ridge = 0.01;
  const Matrix g = testing::explicit_g(instance.z, instance.s, ridge);
  std::mt19937_64 rng(seed);
  std::vector<double> caps(n);
  for (double& cap : caps) {
    const double u = testing::uniform01(rng);
    cap = seed % 2 == 0 ? 0.1 + 0.2 * u : (u < 0.5 ? 0.06 : 1.0);
  }
  const double mean_entry = g.sum() / static_cast<double>(n * n);
  const double mean_diagonal = g.diagonal().mean();
  const double fraction = 0.2 + 0.06 * static_cast<double>((seed * 7) % 10);
  const double k = mean_entry + fraction * (mean_diagonal / 4.0 - mean_entry);

  const SupportFirstOutcome out =
      solve_capped(view_of(instance.z), instance.s, ridge, instance.b, caps, k, 10000, kTol);
  ASSERT_EQ(out.status, OutcomeStatus::Solved);
  EXPECT_TRUE(testing::is_optimal(g, instance.b, out, k, kTol, &caps, nullptr));
  // The Solved support is S and U together: exactly the candidates with a contribution.
  for (std::size_t j = 0; j < n; ++j) {
    const bool listed = std::find(out.support.begin(), out.support.end(), j) != out.support.end();
    if (!listed) {
      EXPECT_EQ(out.c[j], 0.0) << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, CappedRandom, ::testing::Range<std::uint64_t>(1, 21));

// ---------------------------------------------------------------------------------------------
// Dead ends of the classification step. The closed form ignores the caps, and where the optimum
// lies inside the bound it can put one member far above its cap exactly where another goes far
// below zero. Moving the first onto its cap while dropping the second leaves the support a mass
// below tol: no accept step can follow, so no release either, and the loop spins or runs out of
// outsiders until MaxIter. reference_capped_run keeps that plain rule; the solver drops the
// members below tol first in that case and judges the one above its cap again.

constexpr std::uint32_t kPasses = 2000;

SupportFirstOutcome solve_problem(const testing::CappedProblem& problem) {
  return solve_capped(view_of(problem.instance.z), problem.instance.s, problem.ridge,
                      problem.instance.b, problem.caps, problem.k, kPasses, kTol);
}

SupportFirstOutcome reference_for(const testing::CappedProblem& problem) {
  return testing::reference_capped_run(problem.instance.z, problem.instance.s, problem.ridge,
                                       problem.instance.b, nullptr, problem.caps, problem.k,
                                       kPasses, kTol);
}

::testing::AssertionResult optimal(const testing::CappedProblem& problem,
                                   const SupportFirstOutcome& out) {
  const Matrix g = testing::explicit_g(problem.instance.z, problem.instance.s, problem.ridge);
  return testing::is_optimal(g, problem.instance.b, out, problem.k, kTol, &problem.caps, nullptr);
}

using tarn::testing::DeadEndCase;

class CappedDeadEnd : public ::testing::TestWithParam<DeadEndCase> {};

TEST_P(CappedDeadEnd, NowSolvedAtTheOptimum) {
  const testing::CappedProblem problem =
      testing::tight_cap_problem(GetParam().n, GetParam().seed, false);
  ASSERT_EQ(reference_for(problem).status, OutcomeStatus::MaxIter);
  const SupportFirstOutcome out = solve_problem(problem);
  ASSERT_EQ(out.status, OutcomeStatus::Solved);
  EXPECT_TRUE(optimal(problem, out));
}

// Even seeds have one cap for all, odd seeds a cap each; "binds" and "slack" say whether the
// optimum meets c^T G c = k.
INSTANTIATE_TEST_SUITE_P(
    TightCaps, CappedDeadEnd,
    ::testing::Values(DeadEndCase{"CapEachBoundBinds_n7", 7, 5},
                      DeadEndCase{"CapEachBoundSlack_n7", 7, 7},
                      DeadEndCase{"CapEachBoundBinds_n12", 12, 9},
                      DeadEndCase{"OneCapBoundSlack_n13", 13, 2},
                      DeadEndCase{"OneCapBoundBinds_n14", 14, 4}),
    [](const auto& info) { return info.param.name; });

// Every run that the plain rule completes is the solver's, bit for bit; the others, on this
// grid, are now Solved at the optimum.
class CappedAgainstPlainRule
    : public ::testing::TestWithParam<std::tuple<std::size_t, std::uint64_t>> {};

TEST_P(CappedAgainstPlainRule, CompletedRunsAreUnchanged) {
  const auto [n, seed] = GetParam();
  const testing::CappedProblem problem = testing::tight_cap_problem(n, seed, false);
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
    TightCaps, CappedAgainstPlainRule,
    ::testing::Combine(::testing::Values<std::size_t>(6, 10, 16, 24, 32),
                       ::testing::Range<std::uint64_t>(1, 9)),
    [](const auto& info) {
      return "n" + std::to_string(std::get<0>(info.param)) + "_seed" +
             std::to_string(std::get<1>(info.param));
    });

// The bundled example with a cap of 0.05 each: the optimum takes the 20 best candidates at
// their caps, with c^T G c below k. The plain rule spins there, one product per pass, with a
// negative gain; the solver gets there in 63 passes.
TEST(CappedBundledExample, TwentyCandidatesAtTheirCaps) {
  const testing::BundledExample example = testing::bundled_example();
  ASSERT_FALSE(example.b.empty());
  const std::vector<double> caps(example.b.size(), 0.05);
  const SupportFirstOutcome out = solve_capped(view_of(example.z), example.s, example.ridge,
                                               example.b, caps, example.k, 10000, kTol);
  ASSERT_EQ(out.status, OutcomeStatus::Solved);
  ASSERT_EQ(out.support.size(), 20u);
  for (const std::size_t j : out.support) EXPECT_NEAR(out.c[j], 0.05, kTol) << j;
  const Matrix g = testing::explicit_g(example.z, example.s, example.ridge);
  EXPECT_TRUE(testing::is_optimal(g, example.b, out, example.k, kTol, &caps, nullptr));
  EXPECT_LT(out.quad, example.k);

  const SupportFirstOutcome plain = testing::reference_capped_run(
      example.z, example.s, example.ridge, example.b, nullptr, caps, example.k, 1000, kTol);
  EXPECT_EQ(plain.status, OutcomeStatus::MaxIter);
  EXPECT_LT(plain.gain, 0.0);
}

// Two runs of the same call agree bit for bit.
TEST(CappedDeterminism, RepeatedCallsAgreeBitwise) {
  const testing::Instance instance = testing::random_instance(30, 80, 77);
  const std::vector<double> caps(30, 0.12);
  const double k = 0.12;
  const SupportFirstOutcome first =
      solve_capped(view_of(instance.z), instance.s, 0.01, instance.b, caps, k, 10000, kTol);
  const SupportFirstOutcome second =
      solve_capped(view_of(instance.z), instance.s, 0.01, instance.b, caps, k, 10000, kTol);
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
