/*
 * Steps the support-first loop shares: picking a start, a fallback entrant or the best-valued
 * outsider, solving against the cached block with a check on every pivot, the sanity test that
 * keeps a wildly wrong c from the Solved exit, and building the outcome records. Sums that must
 * keep the sign of an all-zero result start from -0.0. Ties in every search go to the lowest
 * index.
 */
#include "support_first/loop_steps.hpp"

#include <Eigen/Cholesky>
#include <algorithm>
#include <cmath>
#include <limits>

namespace tarn::support_first::detail {

std::vector<double> gather(const std::vector<double>& values,
                           const std::vector<std::size_t>& indices) {
  std::vector<double> gathered;
  gathered.reserve(indices.size());
  // Indices are read in the order given, so the result follows support order, and each lookup goes
  // through checked_at under the name b.
  for (std::size_t index : indices) gathered.push_back(checked_at(values, index, "b"));
  return gathered;
}

// The strict > keeps the first of equal values, so ties go to the lowest index; an empty b returns
// 0.
std::size_t start_candidate(const std::vector<double>& b) {
  std::size_t best = 0;
  for (std::size_t j = 0; j < b.size(); ++j) {
    if (b[j] > b[best]) best = j;
  }
  return best;
}

// Empty when no candidate has the requested sex; among those that do, the first maximum wins, as
// in start_candidate.
std::optional<std::size_t> start_candidate_of_sex(const std::vector<double>& b,
                                                  const std::vector<std::uint8_t>& male,
                                                  bool of_male) {
  std::optional<std::size_t> best;
  for (std::size_t j = 0; j < b.size(); ++j) {
    if ((checked_at(male, j, "male") != 0) != of_male) continue;
    if (!best || b[j] > b[*best]) best = j;
  }
  return best;
}

std::optional<std::size_t> best_outside(const std::vector<double>& b,
                                        const std::vector<std::size_t>& at_cap,
                                        const std::vector<std::uint8_t>* male,
                                        std::optional<bool> of_male) {
  // Starting at minus infinity with a strict > means a candidate whose b is minus infinity or NaN
  // is never picked. An empty of_male admits both sexes, and nullopt means that every candidate
  // was excluded.
  double best_value = -std::numeric_limits<double>::infinity();
  std::optional<std::size_t> best;
  for (std::size_t j = 0; j < b.size(); ++j) {
    if (of_male && is_male(male, j) != *of_male) continue;
    if (contains(at_cap, j)) continue;
    if (b[j] > best_value) {
      best_value = b[j];
      best = j;
    }
  }
  return best;
}

std::optional<std::size_t> least_related_outsider(const std::vector<double>& g,
                                                  const std::vector<std::size_t>& support,
                                                  const std::vector<std::size_t>& at_cap,
                                                  const std::vector<std::uint8_t>& dropped) {
  // The size of dropped sets the candidate count. The smallest g wins, starting from plus infinity
  // with a strict <, so ties go to the lowest index and a NaN g never wins. Nullopt, when every
  // candidate is excluded, makes run_passes stop.
  double best_value = std::numeric_limits<double>::infinity();
  std::optional<std::size_t> best;
  for (std::size_t j = 0; j < dropped.size(); ++j) {
    if (dropped[j] != 0 || contains(support, j) || contains(at_cap, j)) continue;
    const double value = checked_at(g, j, "g");
    if (value < best_value) {
      best_value = value;
      best = j;
    }
  }
  return best;
}

std::optional<Matrix> solve_with_block(const Matrix& block, const Matrix& rhs) {
  const Eigen::LLT<Matrix> factor(block);
  // A block the factorisation rejects, such as one that is not positive definite, gives nullopt
  // rather than a solution.
  if (factor.info() != Eigen::Success) return std::nullopt;
  // The factorisation only refuses pivots <= 0; a NaN or infinite pivot slips through it and
  // shows up as a non-finite diagonal entry of L.
  const auto diagonal = factor.matrixLLT().diagonal();
  for (Eigen::Index i = 0; i < diagonal.size(); ++i) {
    if (!(std::isfinite(diagonal[i]) && diagonal[i] > 0.0)) return std::nullopt;
  }
  return Matrix(factor.solve(rhs));
}

bool plainly_wrong(const std::vector<double>& c, const std::vector<double>& g,
                   const std::vector<std::uint8_t>* male, double k) {
  // Both thresholds are relative. With a sex split, each sum must lie within 5e-6 of 0.5. The
  // bound test flags quad 2.003 against k = 2, since the excess 0.003 is above 0.002, but not quad
  // 2.001.
  constexpr double kRelativeSumMiss = 1e-5;
  constexpr double kRelativeBoundExcess = 1e-3;
  // Without a sex split every candidate counts as male, so the female sum stays unused.
  const double target = male == nullptr ? 1.0 : 0.5;
  // The sums start at -0.0, the identity of addition, so a sum of only -0.0 terms stays -0.0.
  double male_sum = -0.0, female_sum = -0.0;
  for (std::size_t j = 0; j < c.size(); ++j) (is_male(male, j) ? male_sum : female_sum) += c[j];
  const auto misses = [&](double sum) {
    return std::fabs(sum - target) > kRelativeSumMiss * target;
  };
  if (misses(male_sum) || (male != nullptr && misses(female_sum))) return true;
  const double quad = dot_from_negative_zero(c, g);
  // The test is one-sided: a quad below k is never plainly wrong.
  return quad - k > kRelativeBoundExcess * std::fabs(k);
}

double dot_from_negative_zero(const std::vector<double>& a, const std::vector<double>& b) {
  // Starting at -0.0 leaves the first term exactly as it is, so a sum of no terms or of -0.0 terms
  // is -0.0, where a start at +0.0 would give +0.0.
  double sum = -0.0;
  for (std::size_t j = 0; j < a.size(); ++j) sum += a[j] * checked_at(b, j, "dot operand");
  return sum;
}

// Zero contributions, zero gain and quad, an empty support and zero counters, reported as MaxIter.
SupportFirstOutcome immediate_stop(std::size_t n) {
  SupportFirstOutcome outcome;
  outcome.c.assign(n, 0.0);
  outcome.gain = 0.0;
  outcome.quad = 0.0;
  outcome.iterations = 0;
  outcome.products = 0;
  outcome.status = OutcomeStatus::MaxIter;
  return outcome;
}

SupportFirstOutcome solved_outcome(const std::vector<double>& b, std::vector<double> c,
                                   const std::vector<double>& g,
                                   const std::vector<std::size_t>& support,
                                   const std::vector<std::size_t>& at_cap,
                                   const Counters& counters) {
  SupportFirstOutcome outcome;
  outcome.support = support;
  // The reported support is S and U merged and sorted ascending. quad uses g as passed in, which
  // run_passes makes as G times this same c.
  outcome.support.insert(outcome.support.end(), at_cap.begin(), at_cap.end());
  std::sort(outcome.support.begin(), outcome.support.end());
  outcome.gain = dot_from_negative_zero(b, c);
  outcome.quad = dot_from_negative_zero(c, g);
  outcome.c = std::move(c);
  outcome.iterations = counters.iterations;
  outcome.products = counters.products;
  outcome.status = OutcomeStatus::Solved;
  return outcome;
}

SupportFirstOutcome max_iter_outcome_with(const std::vector<double>& b, std::vector<double> c,
                                          const std::vector<double>& g, double tol,
                                          std::uint32_t max_iter, const Counters& counters) {
  SupportFirstOutcome outcome;
  // Here the support is read off c, as every entry above tol, rather than taken from S and U, and
  // iterations reports max_iter rather than the counter.
  for (std::size_t j = 0; j < c.size(); ++j) {
    if (c[j] > tol) outcome.support.push_back(j);
  }
  outcome.gain = dot_from_negative_zero(b, c);
  outcome.quad = dot_from_negative_zero(c, g);
  outcome.c = std::move(c);
  outcome.iterations = max_iter;
  outcome.products = counters.products;
  outcome.status = OutcomeStatus::MaxIter;
  return outcome;
}

}  // namespace tarn::support_first::detail
