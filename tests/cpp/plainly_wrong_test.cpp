// No solver variant reports Solved with contributions that are plainly wrong: a sum constraint
// missed by more than 1e-5 relative, or c^T G c above k by more than 1e-3 |k|. The closed forms
// compute what they compute, rounding-level roots and singular factors included; the loop checks
// the accepted c only where it would report it Solved, and goes on with a fallback entry instead.
// Everything short of that, and every result that is not plainly wrong, is the loop's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "case_file.hpp"
#include "degenerate_instances.hpp"
#include "support_first/loop_steps.hpp"
#include "support_first/plain.hpp"
#include "support_first/sexed.hpp"
#include "tarn/support_first.hpp"
#include "test_instances.hpp"

namespace tarn::support_first {
namespace {

using Support = std::vector<std::size_t>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using tarn::testing::bits;

// --- The check itself ---------------------------------------------------------------------------
//
// g is G c as the accept step hands it over; the check reads c^T G c off it as the Solved exit
// would report quad. Here G = I, so g = c and c^T G c is the sum of squares.

struct CheckCase {
  std::string name;
  std::vector<double> c;
  std::vector<std::uint8_t> male;  // empty: no sex split
  double k;
  bool wrong;
};

void PrintTo(const CheckCase& param, std::ostream* out) { *out << param.name; }

class PlainlyWrongCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(PlainlyWrongCheck, JudgesSumsAndBound) {
  const CheckCase& param = GetParam();
  const std::vector<std::uint8_t>* male = param.male.empty() ? nullptr : &param.male;
  EXPECT_EQ(detail::plainly_wrong(param.c, param.c, male, param.k), param.wrong);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlainlyWrongCheck,
    ::testing::Values(
        // c^T G c = 0.5 throughout, unless said otherwise.
        CheckCase{"sound", {0.5, 0.5}, {}, 0.5, false},
        CheckCase{"sum_off_by_rounding", {0.5, 0.5 + 1e-12}, {}, 0.5, false},
        CheckCase{"sum_off_just_within", {0.5, 0.5 + 0.99e-5}, {}, 1.0, false},
        CheckCase{"sum_off_just_beyond", {0.5, 0.5 + 1.01e-5}, {}, 1.0, true},
        CheckCase{"sum_short", {0.75, 0.0}, {}, 1.0, true},
        // A member between -tol and 0 is the loop's own; the sum still holds.
        CheckCase{"small_negative_member", {1.0 + 1e-10, -1e-10}, {}, 1.0, false},
        CheckCase{"bound_exceeded_just_within", {0.5, 0.5}, {}, 0.5 / (1.0 + 0.99e-3), false},
        CheckCase{"bound_exceeded_just_beyond", {0.5, 0.5}, {}, 0.5 / (1.0 + 1.01e-3), true},
        CheckCase{"negative_k", {0.5, 0.5}, {}, -0.01, true},
        CheckCase{"slack_bound", {0.5, 0.5}, {}, 10.0, false},
        // Each sex on its own: the total of 1 does not make up for a sex that misses 1/2.
        CheckCase{"sexed_sound", {0.25, 0.25, 0.5}, {1, 1, 0}, 0.5, false},
        CheckCase{"sexed_males_off", {0.3, 0.3, 0.4}, {1, 1, 0}, 1.0, true},
        CheckCase{"sexed_females_off", {0.5, 0.2, 0.2}, {1, 0, 0}, 1.0, true},
        // NaNs flow through: a NaN sum or form is not judged wrong.
        CheckCase{"nan_contribution", {kNaN, 0.5}, {}, 1.0, false},
        CheckCase{"nan_k", {0.5, 0.5}, {}, kNaN, false},
        CheckCase{"nan_contribution_sexed", {0.5, kNaN}, {1, 0}, 1.0, false}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// --- Regression cases ---------------------------------------------------------------------------

SupportFirstOutcome solve_case(const testing::CaseFile& instance) {
  const GenotypeView z = view_of(instance.z);
  if (instance.variant == "solve") {
    return solve(z, instance.s, instance.ridge, instance.b, instance.k, instance.max_iter,
                 instance.tol);
  }
  if (instance.variant == "solve_capped") {
    return solve_capped(z, instance.s, instance.ridge, instance.b, instance.caps, instance.k,
                        instance.max_iter, instance.tol);
  }
  if (instance.variant == "solve_sexed") {
    return solve_sexed(z, instance.s, instance.ridge, instance.b, instance.male, instance.k,
                       instance.max_iter, instance.tol);
  }
  return solve_sexed_capped(z, instance.s, instance.ridge, instance.b, instance.male, instance.caps,
                            instance.k, instance.max_iter, instance.tol);
}

// An ill-conditioned support whose closed form has an ordinary root (a multiplier of order one)
// that misses k, or the sums, by a few parts in 1e5 or 1e8: nothing plainly wrong, and on the
// loop's way to the optimum. Such a root once counted as rounding-level and was refused, which
// sent the loop to MaxIter. The loop must end Solved and optimal, and its outcome must be the
// closed form on its last support, bit for bit: the support in the order its members entered,
// the contributions of that closed form, gain and quad summed from them, and the counts.
struct OrdinaryRootCase {
  std::string file;
  Support last_support;  // in order of entry
  std::uint32_t iterations;
  std::uint32_t products;
};

void PrintTo(const OrdinaryRootCase& param, std::ostream* out) { *out << param.file; }

class OrdinaryRoot : public ::testing::TestWithParam<OrdinaryRootCase> {};

TEST_P(OrdinaryRoot, EndsSolvedAsTheLoopMakesIt) {
  const OrdinaryRootCase& param = GetParam();
  const testing::CaseFile instance = testing::read_case_file(param.file);
  const bool sexed = !instance.male.empty();
  const SupportFirstOutcome out = solve_case(instance);

  ASSERT_EQ(out.status, OutcomeStatus::Solved);
  EXPECT_EQ(out.iterations, param.iterations);
  EXPECT_EQ(out.products, param.products);
  const Matrix g = testing::explicit_g(instance.z, instance.s, instance.ridge);
  EXPECT_TRUE(testing::is_optimal(g, instance.b, out, instance.k, instance.tol, nullptr,
                                  sexed ? &instance.male : nullptr));

  const DenseZ kinship(view_of(instance.z), instance.s);
  GramCache cache;
  cache.sync(kinship, param.last_support, instance.ridge);
  std::vector<double> b_S;
  std::vector<std::uint8_t> male_S;
  for (const std::size_t j : param.last_support) {
    b_S.push_back(instance.b[j]);
    if (sexed) male_S.push_back(instance.male[j]);
  }
  std::vector<double> c_S;
  if (sexed) {
    const auto form = detail::closed_form_sexed(cache.block(), b_S, male_S, instance.k);
    ASSERT_TRUE(form.has_value());
    c_S = form->c_S;
  } else {
    const auto form = detail::closed_form(cache.block(), b_S, instance.k);
    ASSERT_TRUE(form.has_value());
    c_S = form->c_S;
  }
  std::vector<double> c(instance.b.size(), 0.0);
  for (std::size_t i = 0; i < param.last_support.size(); ++i) c[param.last_support[i]] = c_S[i];
  Support ascending = param.last_support;
  std::sort(ascending.begin(), ascending.end());
  EXPECT_EQ(out.support, ascending);
  ASSERT_EQ(out.c.size(), c.size());
  for (std::size_t j = 0; j < c.size(); ++j) {
    EXPECT_EQ(bits(out.c[j]), bits(c[j])) << "c[" << j << "]";
  }
  EXPECT_EQ(bits(out.gain), bits(detail::dot_from_negative_zero(instance.b, c)));
  EXPECT_EQ(bits(out.quad),
            bits(detail::dot_from_negative_zero(c, kinship.matvec(c, instance.ridge))));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrdinaryRoot,
    ::testing::Values(
        // Start 2 alone does not fit and the fallback entry adds 1; [2, 1] is accepted and
        // pricing adds 0. The root on [2, 1, 0] misses k by 3.8e-5 relative and puts 1 below
        // -tol, so the drop step leaves [2, 0], which is optimal. Passes: fallback, accept,
        // drop, accept.
        OrdinaryRootCase{"ordinary-root-plain", {2, 0}, 4, 3},
        // Candidates 0 and 1 share their genotype row and their b. Five fallback entries grow
        // the start pair [4, 0] to seven members, whose root misses the sums by 7e-8 and puts
        // 6 below -tol; two drop steps leave [4, 0, 5, 7], and pricing adds 1.
        OrdinaryRootCase{"ordinary-root-sexed", {4, 0, 5, 7, 1}, 9, 7}),
    [](const ::testing::TestParamInfo<OrdinaryRootCase>& info) {
      std::string name = info.param.file;
      for (char& ch : name) ch = ch == '-' ? '_' : ch;
      return name;
    });

// Ridge 0 and two rows that are exact negatives of each other: G is singular, and the
// factorisation of the two-member block succeeds on a rounding-level pivot. Its closed form
// gives contributions summing to 0.756, which the loop used to report as Solved. With nobody
// left to enter, the loop now ends MaxIter, reporting that c for what it is; the products are
// the fallback entry's, the accept step's and the exit's.
TEST(SingularCapped, IsNoLongerAPlainlyWrongSolved) {
  const testing::CaseFile instance = testing::read_case_file("singular-capped");
  const SupportFirstOutcome out = solve_case(instance);
  const Matrix g = testing::explicit_g(instance.z, instance.s, instance.ridge);
  EXPECT_EQ(out.status, OutcomeStatus::MaxIter);
  EXPECT_EQ(out.iterations, instance.max_iter);
  EXPECT_EQ(out.products, 3u);
  EXPECT_TRUE(testing::is_plainly_wrong(g, out, instance.k, nullptr));
}

// --- Random sweep over degenerate problems -----------------------------------------------------
//
// Every Solved outcome of every variant is checked against G formed explicitly and summed in
// long double. Without the check at the Solved exit, this sweep holds plainly wrong Solved
// outcomes in every variant: 16 plain, 1 capped, 42 sexed and 3 sexed capped ones.

enum class Variant { Plain, Capped, Sexed, SexedCapped };

std::string name_of(Variant variant) {
  switch (variant) {
    case Variant::Plain:
      return "Plain";
    case Variant::Capped:
      return "Capped";
    case Variant::Sexed:
      return "Sexed";
    case Variant::SexedCapped:
      return "SexedCapped";
  }
  return "Unknown";
}

void PrintTo(Variant variant, std::ostream* out) { *out << name_of(variant); }

// Tiny problems are the cheapest and the likeliest to meet an exactly singular block, so they get
// the most seeds.
std::uint64_t seeds_of(testing::Degeneracy kind) {
  return kind == testing::Degeneracy::TinyN ? 1000 : 500;
}

using SweepParam = std::tuple<Variant, testing::Degeneracy>;

class DegenerateSweep : public ::testing::TestWithParam<SweepParam> {};

TEST_P(DegenerateSweep, NoSolvedOutcomeIsPlainlyWrong) {
  const auto [variant, kind] = GetParam();
  const bool sexed = variant == Variant::Sexed || variant == Variant::SexedCapped;
  const double tol = 1e-9;
  for (std::uint64_t seed = 0; seed < seeds_of(kind); ++seed) {
    const testing::DegenerateProblem problem = testing::degenerate_problem(kind, seed);
    const GenotypeView z = view_of(problem.z);
    SupportFirstOutcome out;
    switch (variant) {
      case Variant::Plain:
        out = solve(z, problem.s, problem.ridge, problem.b, problem.k, 10000, tol);
        break;
      case Variant::Capped:
        out = solve_capped(z, problem.s, problem.ridge, problem.b, problem.caps, problem.k, 10000,
                           tol);
        break;
      case Variant::Sexed:
        out = solve_sexed(z, problem.s, problem.ridge, problem.b, problem.male, problem.k, 10000,
                          tol);
        break;
      case Variant::SexedCapped:
        out = solve_sexed_capped(z, problem.s, problem.ridge, problem.b, problem.male, problem.caps,
                                 problem.k, 10000, tol);
        break;
    }
    if (out.status != OutcomeStatus::Solved) continue;
    const Matrix g = testing::explicit_g(problem.z, problem.s, problem.ridge);
    EXPECT_FALSE(testing::is_plainly_wrong(g, out, problem.k, sexed ? &problem.male : nullptr))
        << "seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(Sweep, DegenerateSweep,
                         ::testing::Combine(::testing::Values(Variant::Plain, Variant::Capped,
                                                              Variant::Sexed, Variant::SexedCapped),
                                            ::testing::Values(testing::Degeneracy::TiedValues,
                                                              testing::Degeneracy::DuplicatedRows,
                                                              testing::Degeneracy::TinyN,
                                                              testing::Degeneracy::RidgeZero)),
                         [](const ::testing::TestParamInfo<SweepParam>& info) {
                           return name_of(std::get<0>(info.param)) + "_" +
                                  testing::name_of(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace tarn::support_first
