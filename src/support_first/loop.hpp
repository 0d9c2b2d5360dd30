// The support-first loop that the four problem variants share.
//
// A variant supplies only what is its own: its start, its closed form on the support, and what
// it does with a closed form whose members leave the support (the drop step of the uncapped
// variants, the classification step of the capped ones). Everything else is one piece of code
// for all four: the pass skeleton and its counters, the Gram cache, the fallback entry, the
// accept step, the pricing step (admissions and, for the capped variants, releases), both exits,
// and the check that keeps a plainly wrong result from the Solved exit.
//
// A Variant is a class with:
//   using Form = ClosedForm;                            -- the closed-form result (closed_form.hpp)
//   void begin_pass(LoopState<K>&, PassInput&)        -- extra per-pass work before the closed
//                                                         form (the at-cap contribution)
//   std::optional<Form> closed_form(const LoopState<K>&, const PassInput&)
//   SupportChange reshape(LoopState<K>&, const Form&)  -- drop or classification step
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "support_first/loop_steps.hpp"
#include "tarn/support_first.hpp"

namespace tarn::support_first::detail {

// What a closed form may see of the pass: b on the support, the cached block, and the at-cap
// contribution (all zero, with the whole mass left to the support, when nothing is at its cap).
struct PassInput {
  std::vector<double> b_S;
  const Matrix* block = nullptr;
  std::vector<double> h;   // G c_U restricted to the support, in support order
  double q_U = 0.0;        // c_U^T G c_U
};

enum class SupportChange {
  Unchanged,  // go on to the accept and pricing steps
  Changed,    // members left (and maybe re-seeds joined): begin the next pass
  Exhausted,  // a re-seed found nobody: MaxIter exit
};

// The loop's state between passes. U (the at-cap list) and `caps` stay empty for the uncapped
// variants, which makes the shared steps below reduce to their uncapped form.
template <class K>
struct LoopState {
  const K& kinship;
  double ridge;
  const std::vector<double>& b;
  const std::vector<double>* caps;         // nullptr when uncapped
  const std::vector<std::uint8_t>* male;   // nullptr when unsexed
  double tol;
  std::vector<std::size_t> support;  // S, in order of entry
  std::vector<std::size_t> at_cap;   // U, in order of reaching the cap
  std::vector<double> c;
  std::vector<std::uint8_t> dropped;
  GramCache cache;
  Counters counters;

  std::size_t n() const { return b.size(); }
};

// Runs passes until an exit. `max_iter` = 0 takes the MaxIter exit before any pass. `k` is the
// bound on c^T G c that the variant's closed form works with, needed here to judge a result.
template <class K, class Variant>
SupportFirstOutcome run_passes(LoopState<K>& state, Variant& variant, double k,
                               std::uint32_t max_iter) {
  std::vector<double> g;
  while (state.counters.iterations < max_iter) {
    state.cache.sync(state.kinship, state.support, state.ridge);
    PassInput input;
    input.b_S = gather(state.b, state.support);
    input.block = &state.cache.block();
    input.h.assign(state.support.size(), 0.0);
    variant.begin_pass(state, input);
    state.counters.iterations += 1;

    const std::optional<typename Variant::Form> form = variant.closed_form(state, input);
    if (!form) {
      // Fallback entry: admit the outsider least related to the current contributions.
      g = counted_product(state.kinship, state.c, state.ridge, state.counters);
      const std::optional<std::size_t> entrant =
          least_related_outsider(g, state.support, state.at_cap, state.dropped);
      if (!entrant) break;
      state.support.push_back(*entrant);
      continue;
    }

    const SupportChange change = variant.reshape(state, *form);
    if (change == SupportChange::Exhausted) break;
    if (change == SupportChange::Changed) continue;

    // Accept step: the closed form on S, caps on U, zero elsewhere.
    state.c.assign(state.n(), 0.0);
    for (std::size_t i = 0; i < state.support.size(); ++i) state.c[state.support[i]] = form->c_S[i];
    for (std::size_t j : state.at_cap) state.c[j] = (*state.caps)[j];
    g = counted_product(state.kinship, state.c, state.ridge, state.counters);

    if (admit_best_priced(state, *form, g)) continue;
    if (!plainly_wrong(state.c, g, state.male, k)) {
      return solved_outcome(state.b, std::move(state.c), g, state.support, state.at_cap,
                            state.counters);
    }
    // The closed form gave contributions that miss a sum or break the bound by far more than
    // rounding (a root at rounding level, a factor of a singular block): the support has no
    // admissible solution after all, so the pass ends as a fallback entry instead. The test
    // sits here, at the only place where an accepted c becomes a result, rather than in the
    // closed forms: a wild c_S short of this point usually sends the loop through the drop or
    // classification step to a sound answer, and an ordinary root on an ill-conditioned support
    // misses k or the sums only at rounding level on its way there; refusing either earlier
    // would cost answers the loop reaches. Here it costs nothing, and every outcome that is not
    // plainly wrong is left exactly as the loop makes it. The fallback entry would multiply
    // the current c by G, which is the g the accept step has just made from this very c (the
    // product is deterministic): it is reused, and no product is made or counted for it.
    const std::optional<std::size_t> entrant =
        least_related_outsider(g, state.support, state.at_cap, state.dropped);
    if (!entrant) break;
    state.support.push_back(*entrant);
  }
  return max_iter_outcome(state.kinship, state.ridge, state.b, std::move(state.c), state.tol,
                          max_iter, state.counters);
}

// Pricing step: every outsider bids its price r_j = (b_j - mu_j) - g_j (2 lambda) to be
// admitted, every member of U bids -r_j to be released, members of S do not bid. One running
// best from tol serves both kinds, replaced only on a strictly larger bid, so ties go to the
// lowest index and a NaN never wins. Returns false when nobody qualifies.
template <class K, class Form>
bool admit_best_priced(LoopState<K>& state, const Form& form, const std::vector<double>& g) {
  const double two_lambda = form.lambda + form.lambda;
  double best = state.tol;
  std::optional<std::size_t> winner;
  for (std::size_t j = 0; j < state.n(); ++j) {
    if (contains(state.support, j)) continue;
    const double mu = is_male(state.male, j) ? form.mu_male : form.mu_female;
    const double price = (state.b[j] - mu) - checked_at(g, j, "g") * two_lambda;
    const double bid = contains(state.at_cap, j) ? -price : price;
    if (bid > best) {
      best = bid;
      winner = j;
    }
  }
  if (!winner) return false;
  std::fill(state.dropped.begin(), state.dropped.end(), std::uint8_t{0});
  const auto released = std::find(state.at_cap.begin(), state.at_cap.end(), *winner);
  if (released != state.at_cap.end()) state.at_cap.erase(released);
  state.support.push_back(*winner);
  return true;
}

}  // namespace tarn::support_first::detail
