// Small steps of the support-first loops that do not depend on the loop's state type: picks,
// membership tests, counted products, the Cholesky solve of a closed form, and the two exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tarn/internal_failure.hpp"
#include "tarn/matrix.hpp"
#include "tarn/support_first.hpp"

namespace tarn::support_first::detail {

struct Counters {
  std::uint32_t iterations = 0;
  std::uint32_t products = 0;
};

// Linear scan: supports are short, and the loop's cost is dominated by products with G.
inline bool contains(const std::vector<std::size_t>& list, std::size_t j) {
  for (std::size_t member : list) {
    if (member == j) return true;
  }
  return false;
}

// The sex of candidate j; every candidate counts as male when there is no sex split.
inline bool is_male(const std::vector<std::uint8_t>* male, std::size_t j) {
  return male == nullptr || checked_at(*male, j, "male") != 0;
}

std::vector<double> gather(const std::vector<double>& values,
                           const std::vector<std::size_t>& indices);

// G v through the kinship, counted as one product.
template <class K>
std::vector<double> counted_product(const K& kinship, const std::vector<double>& v, double ridge,
                                    Counters& counters) {
  std::vector<double> g = kinship.matvec(v, ridge);
  counters.products += 1;
  return g;
}

// Start candidate: the first index with the largest b. The scan starts from index 0 and only a
// strictly larger b replaces it, so a NaN never wins and a NaN at index 0 stays.
std::size_t start_candidate(const std::vector<double>& b);

// Start candidate of one sex: the first candidate of that sex, replaced only by a strictly
// larger b. Nothing when the sex has no candidate.
std::optional<std::size_t> start_candidate_of_sex(const std::vector<double>& b,
                                                  const std::vector<std::uint8_t>& male,
                                                  bool of_male);

// Start value of a capped start candidate: its cap when below `share` (the whole mass, or one
// half for each candidate of a start pair), else `share`, so a NaN cap starts at `share`.
inline double start_value(double cap, double share) { return cap < share ? cap : share; }

// Re-seed pick: the candidate with the largest b among those not in `at_cap` (and, when
// `sex` is given, of that sex), from a running best of -infinity replaced only on a strictly
// larger b. Nothing when no b exceeds -infinity.
std::optional<std::size_t> best_outside(const std::vector<double>& b,
                                        const std::vector<std::size_t>& at_cap,
                                        const std::vector<std::uint8_t>* male,
                                        std::optional<bool> of_male);

// Fallback entry pick: the smallest g_j among candidates in neither list whose dropped flag is
// clear, from a running best of +infinity replaced only on a strictly smaller g_j.
std::optional<std::size_t> least_related_outsider(const std::vector<double>& g,
                                                  const std::vector<std::size_t>& support,
                                                  const std::vector<std::size_t>& at_cap,
                                                  const std::vector<std::uint8_t>& dropped);

// Row i of the closed forms' right-hand sides and solutions.
inline Eigen::Index row(std::size_t i) { return static_cast<Eigen::Index>(i); }

// The slack of the closed forms' fixed cases, whose contributions are pinned rather than solved
// for: a single capped member takes the mass left to it, a pair of one member per sex takes one
// half each (or, capped, the mass left to each sex). Such a case stays admissible while its form
// exceeds k, or the mass left to it falls below zero, by at most this much, so that a support
// that exactly fills what is left, or sits exactly on the bound, does not fail on the rounding
// of 1 - Σ caps or of its form. The cases that are solved for meet k itself.
constexpr double kFixedCaseSlack = 1e-9;

// X = block^-1 rhs through the LL^T factor of the symmetric block. Nothing when the
// factorisation meets a pivot that is not a finite number above zero.
std::optional<Matrix> solve_with_block(const Matrix& block, const Matrix& rhs);

// Whether an accepted c, about to be reported Solved, is plainly wrong: a sum constraint (the
// whole of c summing to 1, or with a sex split the males and the females each to 1/2) missed by
// more than 1e-5 relative, or c^T G c = sum_j c_j g_j (the sum the Solved exit reports as quad,
// with the accept step's g = G c) above k by more than 1e-3 |k|. Rounding, even on an
// ill-conditioned support, stays orders of magnitude below both bounds; what exceeds them is a
// closed form that divided by a rounding-level multiplier or factorised a singular block. Every
// test is a strict comparison, so NaNs are never judged wrong and flow on to the outcome.
bool plainly_wrong(const std::vector<double>& c, const std::vector<double>& g,
                   const std::vector<std::uint8_t>* male, double k);

// sum_j a_j b_j over the whole of both vectors, in index order, from -0.0.
double dot_from_negative_zero(const std::vector<double>& a, const std::vector<double>& b);

// The empty outcome of an immediate stop: MaxIter, zero counts, `n` zero contributions (none
// when n = 0) and an empty support.
SupportFirstOutcome immediate_stop(std::size_t n);

// Solved exit: support is S and U together, ascending; gain and quad over all n candidates with
// the g of the accept step.
SupportFirstOutcome solved_outcome(const std::vector<double>& b, std::vector<double> c,
                                   const std::vector<double>& g,
                                   const std::vector<std::size_t>& support,
                                   const std::vector<std::size_t>& at_cap,
                                   const Counters& counters);

// MaxIter exit: support is every c_j > tol (strict, so NaN is left out), ascending; gain and
// quad with the product g of the current c, which the caller has already counted.
SupportFirstOutcome max_iter_outcome_with(const std::vector<double>& b, std::vector<double> c,
                                          const std::vector<double>& g, double tol,
                                          std::uint32_t max_iter, const Counters& counters);

// MaxIter exit with its own product of the current c, which is counted.
template <class K>
SupportFirstOutcome max_iter_outcome(const K& kinship, double ridge,
                                     const std::vector<double>& b, std::vector<double> c,
                                     double tol, std::uint32_t max_iter, Counters counters) {
  const std::vector<double> g = counted_product(kinship, c, ridge, counters);
  return max_iter_outcome_with(b, std::move(c), g, tol, max_iter, counters);
}

}  // namespace tarn::support_first::detail
