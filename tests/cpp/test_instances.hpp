// Shared test instances and the optimality oracle for every solver variant.
//
// random_instance() draws a genotype-like problem from a fixed seed; explicit_g() forms G for
// the oracle (the solver itself never does); is_optimal() checks an outcome against the
// feasibility and KKT conditions of the problem, using nothing of the solver but its outcome.
//
// The random numbers come from std::mt19937_64, whose output the C++ standard fixes, turned into
// uniform and normal values by the transforms below rather than by the standard library's
// distributions (whose algorithms are left to each library). The instances are therefore the
// same with every standard library.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tarn/matrix.hpp"
#include "tarn/support_first.hpp"

namespace tarn::testing {

// The bit pattern of a double, for comparisons that must hold to the last bit (and for NaNs,
// which never compare equal).
inline std::uint64_t bits(double value) {
  std::uint64_t out;
  std::memcpy(&out, &value, sizeof out);
  return out;
}

// A tight-cap instance by its size and seed, named for the test output.
struct DeadEndCase {
  std::string name;
  std::size_t n;
  std::uint64_t seed;
};

inline void PrintTo(const DeadEndCase& param, std::ostream* os) { *os << param.name; }

struct Instance {
  tarn::Matrix z;         // n x m, centred genotypes, column-major
  double s;               // 2 sum p (1 - p)
  std::vector<double> b;  // n candidate values
};

// A uniform double in [0, 1): the top 53 bits of one draw.
inline double uniform01(std::mt19937_64& rng) {
  return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

// A standard normal value by the Box-Muller transform (one value per pair of uniforms). The
// first uniform is moved to (0, 1] so that its logarithm is finite.
inline double standard_normal(std::mt19937_64& rng) {
  const double u1 = 1.0 - uniform01(rng);
  const double u2 = uniform01(rng);
  constexpr double kTwoPi = 6.283185307179586476925286766559;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
}

// n candidates and m markers. Each marker gets an allele frequency p uniform in [0.05, 0.95);
// each dosage is the number of successes in two Bernoulli(p) draws (0, 1 or 2); Z = X - 2p
// column by column, with the frequency the dosages were drawn from (not the sample frequency,
// which would put the all-ones vector in the null space of Z Z^T and make G singular without a
// ridge). s = 2 sum_k p_k (1 - p_k). Then b is n standard normal values. Draw order: marker by
// marker, each marker's frequency then its n dosages in candidate order; then b in order.
inline Instance random_instance(std::size_t n, std::size_t m, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Instance instance{tarn::Matrix(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(m)),
                    0.0, std::vector<double>(n)};
  double s = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    const double p = 0.05 + 0.9 * uniform01(rng);
    s += 2.0 * p * (1.0 - p);
    for (std::size_t i = 0; i < n; ++i) {
      const double first = uniform01(rng) < p ? 1.0 : 0.0;
      const double second = uniform01(rng) < p ? 1.0 : 0.0;
      instance.z(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k)) =
          (first + second) - 2.0 * p;
    }
  }
  instance.s = s;
  for (std::size_t i = 0; i < n; ++i) instance.b[i] = standard_normal(rng);
  return instance;
}

// G = Z Z^T / s + ridge I, formed explicitly with each entry summed in long double. For the
// oracle only.
inline tarn::Matrix explicit_g(const tarn::Matrix& z, double s, double ridge) {
  const Eigen::Index n = z.rows();
  tarn::Matrix g(n, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j <= i; ++j) {
      long double sum = 0.0L;
      for (Eigen::Index k = 0; k < z.cols(); ++k) {
        sum += static_cast<long double>(z(i, k)) * static_cast<long double>(z(j, k));
      }
      const double entry = static_cast<double>(sum / static_cast<long double>(s));
      g(i, j) = entry;
      g(j, i) = entry;
    }
    g(i, i) += ridge;
  }
  return g;
}

// Z from its rows (candidates), stored column by column like the solver's own copy.
inline tarn::Matrix z_from_rows(const std::vector<std::vector<double>>& rows) {
  const Eigen::Index n = static_cast<Eigen::Index>(rows.size());
  const Eigen::Index m = n == 0 ? 0 : static_cast<Eigen::Index>(rows[0].size());
  tarn::Matrix z(n, m);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index k = 0; k < m; ++k) z(i, k) = rows[static_cast<std::size_t>(i)][k];
  }
  return z;
}

// With Z = I, s = 1 and no ridge, G = I exactly on every route: c^T G c is the sum of squares.
inline tarn::Matrix identity_z(Eigen::Index n) { return tarn::Matrix::Identity(n, n); }

// b^T c and c^T G c in long double, from G formed explicitly, to hold a reported gain and quad
// against.
inline double oracle_gain(const std::vector<double>& b, const std::vector<double>& c) {
  long double sum = 0.0L;
  for (std::size_t j = 0; j < c.size(); ++j) sum += static_cast<long double>(b[j]) * c[j];
  return static_cast<double>(sum);
}

inline double oracle_quad(const tarn::Matrix& g, const std::vector<double>& c) {
  long double sum = 0.0L;
  for (std::size_t i = 0; i < c.size(); ++i) {
    for (std::size_t j = 0; j < c.size(); ++j) {
      sum += static_cast<long double>(c[i]) *
             g(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) * c[j];
    }
  }
  return static_cast<double>(sum);
}

// A capped problem on random_instance(n, 2 n, seed) with ridge 1e-3, caps just above the even
// split and k spread from near the least reachable c^T G c to above what the caps alone allow.
//   - `male` is empty for the capped problem; for the sexed one the candidates alternate male,
//     female, male, ... from index 0.
//   - share_j is the even split: 1/n, or 1/2 over the number of candidates of j's sex.
//   - Caps: on even seeds one cap for all, max_j share_j times a factor uniform in [1.05, 3);
//     on odd seeds share_j (1 + 3 u_j), u_j uniform in [0, 1). The even split is therefore
//     feasible for the sums and the caps, and its c^T G c is q_even.
//   - q_caps is c^T G c of the best choice under the sums and the caps alone: each sum filled
//     by candidates in descending b, each up to its cap.
//   - k = q_even + f |q_caps - q_even|, f uniform in [0.02, 1.3): every instance is feasible, and
//     the bound is active for small f and slack near and above 1.
// The draws after random_instance come from std::mt19937_64(seed): the factor or the u_j in
// index order, then f.
struct CappedProblem {
  Instance instance;
  double ridge = 1e-3;
  std::vector<double> caps;
  std::vector<std::uint8_t> male;  // empty for the capped problem
  double k = 0.0;
};

inline CappedProblem tight_cap_problem(std::size_t n, std::uint64_t seed, bool sexed) {
  CappedProblem problem{random_instance(n, 2 * n, seed), 1e-3, std::vector<double>(n), {}, 0.0};
  const tarn::Matrix g = explicit_g(problem.instance.z, problem.instance.s, problem.ridge);
  std::vector<double> share(n, 1.0 / static_cast<double>(n));
  if (sexed) {
    problem.male.resize(n);
    for (std::size_t j = 0; j < n; ++j) problem.male[j] = j % 2 == 0 ? 1 : 0;
    const std::size_t males = (n + 1) / 2;
    for (std::size_t j = 0; j < n; ++j) {
      share[j] = 0.5 / static_cast<double>(problem.male[j] != 0 ? males : n - males);
    }
  }
  std::mt19937_64 rng(seed);
  if (seed % 2 == 0) {
    const double factor = 1.05 + 1.95 * uniform01(rng);
    const double cap = *std::max_element(share.begin(), share.end()) * factor;
    std::fill(problem.caps.begin(), problem.caps.end(), cap);
  } else {
    for (std::size_t j = 0; j < n; ++j) problem.caps[j] = share[j] * (1.0 + 3.0 * uniform01(rng));
  }

  // The best choice under the sums and the caps alone.
  std::vector<std::size_t> order(n);
  for (std::size_t j = 0; j < n; ++j) order[j] = j;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return problem.instance.b[a] > problem.instance.b[b];
  });
  std::vector<double> greedy(n, 0.0);
  for (const int group : {1, 0}) {
    if (!sexed && group == 0) break;
    double left = sexed ? 0.5 : 1.0;
    for (const std::size_t j : order) {
      if (sexed && (problem.male[j] != 0 ? 1 : 0) != group) continue;
      greedy[j] = std::min(problem.caps[j], left);
      left -= greedy[j];
    }
  }
  const double q_even = oracle_quad(g, share);
  const double q_caps = oracle_quad(g, greedy);
  const double fraction = 0.02 + 1.28 * uniform01(rng);
  problem.k = q_even + fraction * std::fabs(q_caps - q_even);
  return problem;
}

namespace detail {

// Which bound holds a candidate, as the oracle classifies it from c alone.
enum class Bound : std::uint8_t { Free, AtZero, AtCap, Both };

inline std::string describe_vector(const std::vector<double>& values, std::size_t limit = 12) {
  std::ostringstream text;
  text.precision(17);
  text << "[";
  for (std::size_t j = 0; j < values.size() && j < limit; ++j) text << (j ? ", " : "") << values[j];
  if (values.size() > limit) text << ", ...";
  text << "]";
  return text.str();
}

}  // namespace detail

// Feasibility and optimality (KKT) of `out` for: maximise b^T c subject to sum c = 1 (or, with
// `male`, the males' and the females' sums each 1/2), c >= 0, c <= caps (when given) and
// c^T G c <= k, where `g` is G formed explicitly (ridge included).
//
// Feasibility, with these tolerances:
//   - every c_j >= -tol (the solver may keep a member between -tol and 0);
//   - each sum constraint within 1e-9 (sums in long double);
//   - c_j <= caps_j + tol;
//   - c^T G c <= k + 1e-9 max(1, |k|);
//   - the reported gain and quad agree with b^T c and c^T G c within 1e-9 max(1, |value|).
//
// Optimality: a candidate is at zero when c_j <= tol, at its cap when c_j >= caps_j - tol, and
// free otherwise. With multipliers mu (one per sex, or a single one) and lambda, the price of j
// is r_j = b_j - mu_sex(j) - 2 lambda (G c)_j. The outcome is optimal when some mu and some
// lambda >= 0 (lambda = 0 when c^T G c < k - 1e-7 max(1, |k|), i.e. the quadratic constraint is
// slack) give |r_j| <= eps for every free candidate, r_j <= eps for every candidate at zero and
// r_j >= -eps for every candidate at its cap, with eps = max(1e-6 max(1, max_j |b_j|), tol): a
// solver that stops when no price exceeds tol promises no more than that.
//
// Rather than fitting the multipliers by least squares (which fails when the free members do not
// determine them, e.g. a support of one), the check decides whether such multipliers exist: for
// a fixed lambda, each sex's mu must lie between max over its free and at-zero candidates of
// b_j - 2 lambda (G c)_j, less eps, and min over its free and at-cap candidates of the same, plus
// eps. The width of that interval is concave in lambda, so its largest value over lambda >= 0 is
// found by a doubling bracket and a golden-section search.
inline ::testing::AssertionResult is_optimal(const tarn::Matrix& g, const std::vector<double>& b,
                                             const tarn::support_first::SupportFirstOutcome& out,
                                             double k, double tol,
                                             const std::vector<double>* caps,
                                             const std::vector<std::uint8_t>* male) {
  constexpr double kSumSlack = 1e-9;
  constexpr double kRelativeQuadSlack = 1e-9;
  constexpr double kRelativeActiveBand = 1e-7;
  constexpr double kRelativePriceTolerance = 1e-6;

  const std::size_t n = b.size();
  const std::vector<double>& c = out.c;
  if (c.size() != n || static_cast<std::size_t>(g.rows()) != n ||
      static_cast<std::size_t>(g.cols()) != n) {
    return ::testing::AssertionFailure()
           << "sizes disagree: c has " << c.size() << ", b has " << n << ", G is " << g.rows()
           << " x " << g.cols();
  }
  const auto sex = [&](std::size_t j) -> int {
    return male != nullptr && (*male)[j] != 0 ? 1 : 0;
  };
  const int groups = male != nullptr ? 2 : 1;

  // Feasibility.
  long double sums[2] = {0.0L, 0.0L};
  long double gain = 0.0L;
  std::vector<long double> gc(n, 0.0L);
  for (std::size_t j = 0; j < n; ++j) {
    if (!(c[j] >= -tol)) {
      return ::testing::AssertionFailure() << "c[" << j << "] = " << c[j] << " below -tol";
    }
    if (caps != nullptr && !(c[j] <= (*caps)[j] + tol)) {
      return ::testing::AssertionFailure()
             << "c[" << j << "] = " << c[j] << " above its cap " << (*caps)[j];
    }
    sums[sex(j)] += c[j];
    gain += static_cast<long double>(b[j]) * c[j];
    for (std::size_t i = 0; i < n; ++i) {
      gc[j] += static_cast<long double>(g(static_cast<Eigen::Index>(j),
                                          static_cast<Eigen::Index>(i))) *
               c[i];
    }
  }
  long double quad = 0.0L;
  for (std::size_t j = 0; j < n; ++j) quad += gc[j] * c[j];
  const double target = male != nullptr ? 0.5 : 1.0;
  for (int group = 0; group < groups; ++group) {
    if (!(std::fabs(static_cast<double>(sums[group]) - target) <= kSumSlack)) {
      return ::testing::AssertionFailure()
             << "sum of c over group " << group << " is " << static_cast<double>(sums[group])
             << ", not " << target;
    }
  }
  const double quad_value = static_cast<double>(quad);
  if (!(quad_value <= k + kRelativeQuadSlack * std::max(1.0, std::fabs(k)))) {
    return ::testing::AssertionFailure() << "c^T G c = " << quad_value << " exceeds k = " << k;
  }
  const double gain_value = static_cast<double>(gain);
  if (!(std::fabs(out.gain - gain_value) <= 1e-9 * std::max(1.0, std::fabs(gain_value)))) {
    return ::testing::AssertionFailure()
           << "reported gain " << out.gain << " but b^T c = " << gain_value;
  }
  if (!(std::fabs(out.quad - quad_value) <= 1e-9 * std::max(1.0, std::fabs(quad_value)))) {
    return ::testing::AssertionFailure()
           << "reported quad " << out.quad << " but c^T G c = " << quad_value;
  }

  // Classification.
  std::vector<detail::Bound> bound(n);
  for (std::size_t j = 0; j < n; ++j) {
    const bool at_zero = c[j] <= tol;
    const bool at_cap = caps != nullptr && c[j] >= (*caps)[j] - tol;
    bound[j] = at_zero ? (at_cap ? detail::Bound::Both : detail::Bound::AtZero)
                       : (at_cap ? detail::Bound::AtCap : detail::Bound::Free);
  }
  double b_scale = 1.0;
  for (double value : b) b_scale = std::max(b_scale, std::fabs(value));
  const double eps = std::max(kRelativePriceTolerance * b_scale, tol);
  const bool slack = quad_value < k - kRelativeActiveBand * std::max(1.0, std::fabs(k));

  // The narrowest mu interval over the groups for this lambda: upper - lower, with
  // lower = max (b_j - 2 lambda g_j) over free and at-zero candidates and
  // upper = min (b_j - 2 lambda g_j) over free and at-cap candidates. A group with no candidate
  // on one side is unbounded on that side.
  const auto width = [&](double lambda) {
    double narrowest = std::numeric_limits<double>::infinity();
    for (int group = 0; group < groups; ++group) {
      long double lower = -std::numeric_limits<long double>::infinity();
      long double upper = std::numeric_limits<long double>::infinity();
      for (std::size_t j = 0; j < n; ++j) {
        if (sex(j) != group || bound[j] == detail::Bound::Both) continue;
        const long double a = static_cast<long double>(b[j]) - 2.0L * lambda * gc[j];
        if (bound[j] != detail::Bound::AtCap) lower = std::max(lower, a);
        if (bound[j] != detail::Bound::AtZero) upper = std::min(upper, a);
      }
      narrowest = std::min(narrowest, static_cast<double>(upper - lower));
    }
    return narrowest;
  };

  double best_lambda = 0.0;
  double best_width = width(0.0);
  if (!slack && !(best_width >= -2.0 * eps)) {
    // Concave in lambda: bracket the maximum by doubling, then golden-section search.
    double high = 1.0;
    double previous = best_width;
    for (int step = 0; step < 80; ++step, high *= 2.0) {
      const double value = width(high);
      if (value > best_width) {
        best_width = value;
        best_lambda = high;
      }
      if (value < previous) break;
      previous = value;
    }
    double low = 0.0;
    const double ratio = 0.6180339887498949;
    double x1 = high - ratio * (high - low), x2 = low + ratio * (high - low);
    double f1 = width(x1), f2 = width(x2);
    for (int step = 0; step < 200 && high - low > 1e-15 * high; ++step) {
      if (f1 < f2) {
        low = x1;
        x1 = x2;
        f1 = f2;
        x2 = low + ratio * (high - low);
        f2 = width(x2);
      } else {
        high = x2;
        x2 = x1;
        f2 = f1;
        x1 = high - ratio * (high - low);
        f1 = width(x1);
      }
    }
    for (const auto& [lambda, value] : {std::pair{x1, f1}, std::pair{x2, f2}}) {
      if (value > best_width) {
        best_width = value;
        best_lambda = lambda;
      }
    }
  }
  if (!(best_width >= -2.0 * eps)) {
    std::vector<std::size_t> positive;
    for (std::size_t j = 0; j < n; ++j) {
      if (c[j] > tol) positive.push_back(j);
    }
    std::ostringstream members;
    for (std::size_t j : positive) members << j << ":" << c[j] << " ";
    return ::testing::AssertionFailure()
           << "no multipliers satisfy the optimality conditions: the best lambda "
           << best_lambda << " leaves a mu interval of width " << best_width
           << " (tolerance " << -2.0 * eps << ")" << (slack ? " with the quadratic slack" : "")
           << "; c^T G c = " << quad_value << ", k = " << k << "; positive members "
           << members.str();
  }
  return ::testing::AssertionSuccess();
}

// Whether `out` is plainly wrong for the problem with G formed explicitly (ridge included):
// a sum constraint (sum c = 1, or with `male` each sex's sum = 1/2) missed by more than 1e-5
// relative, or c^T G c above k by more than 1e-3 |k|, both summed in long double. These are far
// beyond rounding on any support, and far below what a closed form that divided by a
// rounding-level multiplier or factorised a singular block produces. NaN sums or forms are not
// judged here.
inline ::testing::AssertionResult is_plainly_wrong(
    const tarn::Matrix& g, const tarn::support_first::SupportFirstOutcome& out, double k,
    const std::vector<std::uint8_t>* male) {
  constexpr long double kRelativeSumMiss = 1e-5L;
  constexpr long double kRelativeBoundExcess = 1e-3L;
  const std::vector<double>& c = out.c;
  long double sums[2] = {0.0L, 0.0L};
  long double quad = 0.0L;
  for (std::size_t i = 0; i < c.size(); ++i) {
    sums[male != nullptr && (*male)[i] == 0 ? 1 : 0] += c[i];
    long double row = 0.0L;
    for (std::size_t j = 0; j < c.size(); ++j) {
      row +=
          static_cast<long double>(g(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j))) *
          c[j];
    }
    quad += row * c[i];
  }
  const long double target = male != nullptr ? 0.5L : 1.0L;
  for (int group = 0; group < (male != nullptr ? 2 : 1); ++group) {
    if (std::fabs(sums[group] - target) > kRelativeSumMiss * target) {
      return ::testing::AssertionSuccess()
             << "the sum of c over group " << group << " is " << static_cast<double>(sums[group])
             << ", not " << static_cast<double>(target);
    }
  }
  if (quad - k > kRelativeBoundExcess * std::fabs(static_cast<long double>(k))) {
    return ::testing::AssertionSuccess()
           << "c^T G c = " << static_cast<double>(quad) << " exceeds k = " << k;
  }
  return ::testing::AssertionFailure()
         << "sums and c^T G c within bounds; c = " << detail::describe_vector(c);
}

}  // namespace tarn::testing
