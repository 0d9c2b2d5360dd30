// The two capped loops written out plainly, with a classification step that knows no exception:
// every member above its cap + tol reaches the cap, every other member below tol is dropped.
//
// The solver leaves that rule in one case only, where the step would leave the support a mass
// from which it can never accept again (and so never end Solved). Every run that this reference
// completes must therefore come out of the solver bit for bit the same: the tests compare the
// two on ordinary instances, and show the runs that the reference dead-ends on. Nor does the
// reference refuse a plainly wrong result at its Solved exit, as the solver's shared loop does;
// the ordinary instances never come near one.
//
// It reaches G exactly as the solver does (DenseZ products, the Gram cache, the solver's own
// closed forms), and keeps the solver's order of sums and their zeros, so that equal runs have
// equal bits. It is a test aid: the loop state, not the arithmetic, is what it restates.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "support_first/capped.hpp"
#include "support_first/sexed_capped.hpp"
#include "tarn/matrix.hpp"
#include "tarn/support_first.hpp"

namespace tarn::testing {

namespace reference_detail {

using support_first::DenseZ;
using support_first::OutcomeStatus;
using support_first::SupportFirstOutcome;

inline bool listed(const std::vector<std::size_t>& list, std::size_t j) {
  return std::find(list.begin(), list.end(), j) != list.end();
}

inline double sum_of_products(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = -0.0;
  for (std::size_t j = 0; j < a.size(); ++j) sum += a[j] * b[j];
  return sum;
}

class ReferenceLoop {
 public:
  ReferenceLoop(const Matrix& z, double s, double ridge, const std::vector<double>& b,
                const std::vector<std::uint8_t>* male, const std::vector<double>& caps, double k,
                double tol)
      : kin_(view_of(z), s),
        ridge_(ridge),
        b_(b),
        male_(male),
        caps_(caps),
        k_(k),
        tol_(tol),
        c_(b.size(), 0.0),
        dropped_(b.size(), 0) {}

  SupportFirstOutcome run(std::uint32_t max_iter) {
    const std::size_t n = b_.size();
    if (n == 0) return SupportFirstOutcome{};
    if (male_ == nullptr) {
      const std::size_t start = *start_pick(std::nullopt);
      support_ = {start};
      c_[start] = caps_[start] < 1.0 ? caps_[start] : 1.0;
    } else {
      const std::optional<std::size_t> m = start_pick(true);
      const std::optional<std::size_t> f = start_pick(false);
      if (!m || !f) {
        SupportFirstOutcome empty;
        empty.c.assign(n, 0.0);
        return empty;
      }
      support_ = {*m, *f};
      c_[*m] = caps_[*m] < 0.5 ? caps_[*m] : 0.5;
      c_[*f] = caps_[*f] < 0.5 ? caps_[*f] : 0.5;
    }
    while (iterations_ < max_iter) {
      cache_.sync(kin_, support_, ridge_);
      const std::size_t p = support_.size();
      std::vector<double> b_S(p), h(p, 0.0);
      std::vector<std::uint8_t> male_S(p);
      for (std::size_t i = 0; i < p; ++i) {
        b_S[i] = b_[support_[i]];
        male_S[i] = is_male(support_[i]) ? 1 : 0;
      }
      double q_U = +0.0, total = -0.0, males = -0.0, females = -0.0;
      if (!at_cap_.empty()) {
        std::vector<double> c_U(n, 0.0);
        for (const std::size_t j : at_cap_) c_U[j] = caps_[j];
        const std::vector<double> g_U = product(c_U);
        for (std::size_t i = 0; i < p; ++i) h[i] = g_U[support_[i]];
        q_U = -0.0;
        for (const std::size_t j : at_cap_) {
          q_U += caps_[j] * g_U[j];
          total += caps_[j];
          (is_male(j) ? males : females) += caps_[j];
        }
      }
      iterations_ += 1;

      std::vector<double> c_S;
      double lambda = 0.0, mu_m = 0.0, mu_f = 0.0;
      bool admissible = false;
      if (male_ == nullptr) {
        const auto form =
            support_first::detail::closed_form_capped(cache_.block(), b_S, h, q_U, 1.0 - total, k_);
        if (form) {
          admissible = true;
          c_S = form->c_S;
          lambda = form->lambda;
          mu_m = form->mu_male;
          mu_f = form->mu_female;
        }
      } else {
        const auto form = support_first::detail::closed_form_sexed_capped(
            cache_.block(), b_S, male_S, h, q_U, 0.5 - males, 0.5 - females, k_);
        if (form) {
          admissible = true;
          c_S = form->c_S;
          lambda = form->lambda;
          mu_m = form->mu_male;
          mu_f = form->mu_female;
        }
      }

      if (!admissible) {  // fallback entry
        const std::vector<double> g = product(c_);
        std::optional<std::size_t> entrant;
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < n; ++j) {
          if (listed(support_, j) || listed(at_cap_, j) || dropped_[j] != 0) continue;
          if (g[j] < best) {
            best = g[j];
            entrant = j;
          }
        }
        if (!entrant) return max_iter_exit(max_iter);
        support_.push_back(*entrant);
        continue;
      }

      // Classification step, without exception.
      std::vector<std::size_t> staying;
      for (std::size_t i = 0; i < p; ++i) {
        const std::size_t j = support_[i];
        if (c_S[i] > caps_[j] + tol_) {
          at_cap_.push_back(j);
        } else if (c_S[i] < tol_) {
          dropped_[j] = 1;
        } else {
          staying.push_back(j);
        }
      }
      if (staying.size() != p) {
        support_ = staying;
        const bool reseeded =
            male_ == nullptr ? reseed(std::nullopt) : reseed(true) && reseed(false);
        if (!reseeded) return max_iter_exit(max_iter);
        continue;
      }

      // Accept step, then pricing.
      c_.assign(n, 0.0);
      for (std::size_t i = 0; i < p; ++i) c_[support_[i]] = c_S[i];
      for (const std::size_t j : at_cap_) c_[j] = caps_[j];
      const std::vector<double> g = product(c_);
      std::optional<std::size_t> winner;
      double best = tol_;
      for (std::size_t j = 0; j < n; ++j) {
        if (listed(support_, j)) continue;
        const double price = (b_[j] - (is_male(j) ? mu_m : mu_f)) - g[j] * (lambda + lambda);
        const double bid = listed(at_cap_, j) ? -price : price;
        if (bid > best) {
          best = bid;
          winner = j;
        }
      }
      if (!winner) {
        SupportFirstOutcome out;
        out.support = support_;
        out.support.insert(out.support.end(), at_cap_.begin(), at_cap_.end());
        std::sort(out.support.begin(), out.support.end());
        out.gain = sum_of_products(b_, c_);
        out.quad = sum_of_products(c_, g);
        out.c = c_;
        out.iterations = iterations_;
        out.products = products_;
        out.status = OutcomeStatus::Solved;
        return out;
      }
      std::fill(dropped_.begin(), dropped_.end(), std::uint8_t{0});
      const auto released = std::find(at_cap_.begin(), at_cap_.end(), *winner);
      if (released != at_cap_.end()) at_cap_.erase(released);
      support_.push_back(*winner);
    }
    return max_iter_exit(max_iter);
  }

 private:
  bool is_male(std::size_t j) const { return male_ == nullptr || (*male_)[j] != 0; }

  std::vector<double> product(const std::vector<double>& v) {
    products_ += 1;
    return kin_.matvec(v, ridge_);
  }

  // Start pick (of one sex, when given): the first candidate, replaced only by a strictly
  // larger b.
  std::optional<std::size_t> start_pick(std::optional<bool> of_male) const {
    std::optional<std::size_t> best;
    for (std::size_t j = 0; j < b_.size(); ++j) {
      if (of_male && is_male(j) != *of_male) continue;
      if (!best || b_[j] > b_[*best]) best = j;
    }
    return best;
  }

  // Re-seed pick: the largest b outside U (of one sex, when given), from a running best of
  // -infinity replaced only by a strictly larger b.
  std::optional<std::size_t> reseed_pick(std::optional<bool> of_male) const {
    std::optional<std::size_t> best;
    double value = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < b_.size(); ++j) {
      if ((of_male && is_male(j) != *of_male) || listed(at_cap_, j)) continue;
      if (b_[j] > value) {
        best = j;
        value = b_[j];
      }
    }
    return best;
  }

  // Re-seed of an emptied support (capped) or of a sex the support lost (sexed).
  bool reseed(std::optional<bool> of_male) {
    for (const std::size_t j : support_) {
      if (!of_male || is_male(j) == *of_male) return true;
    }
    const std::optional<std::size_t> seed = reseed_pick(of_male);
    if (!seed) return false;
    dropped_[*seed] = 0;
    support_.push_back(*seed);
    return true;
  }

  SupportFirstOutcome max_iter_exit(std::uint32_t max_iter) {
    const std::vector<double> g = product(c_);
    SupportFirstOutcome out;
    for (std::size_t j = 0; j < c_.size(); ++j) {
      if (c_[j] > tol_) out.support.push_back(j);
    }
    out.gain = sum_of_products(b_, c_);
    out.quad = sum_of_products(c_, g);
    out.c = c_;
    out.iterations = max_iter;
    out.products = products_;
    out.status = OutcomeStatus::MaxIter;
    return out;
  }

  DenseZ kin_;
  double ridge_;
  const std::vector<double>& b_;
  const std::vector<std::uint8_t>* male_;
  const std::vector<double>& caps_;
  double k_;
  double tol_;
  std::vector<std::size_t> support_;
  std::vector<std::size_t> at_cap_;
  std::vector<double> c_;
  std::vector<std::uint8_t> dropped_;
  support_first::GramCache cache_;
  std::uint32_t iterations_ = 0;
  std::uint32_t products_ = 0;
};

}  // namespace reference_detail

// The capped loop (male = nullptr) or the sexed capped loop, with the plain classification
// step. z holds the genotypes as the solver would see them through view_of(z).
inline support_first::SupportFirstOutcome reference_capped_run(
    const Matrix& z, double s, double ridge, const std::vector<double>& b,
    const std::vector<std::uint8_t>* male, const std::vector<double>& caps, double k,
    std::uint32_t max_iter, double tol) {
  return reference_detail::ReferenceLoop(z, s, ridge, b, male, caps, k, tol).run(max_iter);
}

// Whether two outcomes agree bit for bit in every field (so -0.0 differs from +0.0).
inline ::testing::AssertionResult identical_outcomes(const support_first::SupportFirstOutcome& a,
                                                     const support_first::SupportFirstOutcome& b) {
  const auto same_bits = [](double x, double y) {
    return std::memcmp(&x, &y, sizeof(double)) == 0;
  };
  if (a.status != b.status || a.iterations != b.iterations || a.products != b.products) {
    return ::testing::AssertionFailure()
           << "status, iterations, products " << static_cast<int>(a.status) << ", " << a.iterations
           << ", " << a.products << " against " << static_cast<int>(b.status) << ", "
           << b.iterations << ", " << b.products;
  }
  if (a.support != b.support) return ::testing::AssertionFailure() << "the supports differ";
  if (!same_bits(a.gain, b.gain) || !same_bits(a.quad, b.quad)) {
    return ::testing::AssertionFailure() << "gain or quad differs in its bits";
  }
  if (a.c.size() != b.c.size()) return ::testing::AssertionFailure() << "c differs in length";
  for (std::size_t j = 0; j < a.c.size(); ++j) {
    if (!same_bits(a.c[j], b.c[j])) {
      return ::testing::AssertionFailure() << "c[" << j << "] differs in its bits";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tarn::testing
