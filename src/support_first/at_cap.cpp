#include "support_first/at_cap.hpp"

#include <cstdint>
#include <utility>

#include "tarn/internal_failure.hpp"

namespace tarn::support_first::detail {

AtCapMass at_cap_mass(const LoopState<DenseZ>& state, const std::vector<std::size_t>& at_cap) {
  // Sums over U follow the list order, which is the order in which its members reached their
  // cap; a release keeps the order of the others.
  const std::vector<double>& caps = *state.caps;
  AtCapMass mass;
  for (const std::size_t j : at_cap) {
    const double cap = checked_at(caps, j, "caps");
    mass.total += cap;
    if (state.male != nullptr) {
      if (is_male(state.male, j)) {
        mass.male += cap;
      } else {
        mass.female += cap;
      }
    }
  }
  return mass;
}

AtCapMass add_at_cap_contribution(LoopState<DenseZ>& state, PassInput& input) {
  const std::size_t p = state.support.size();
  if (state.at_cap.empty()) {
    input.h.assign(p, 0.0);
    input.q_U = +0.0;
    return AtCapMass{};
  }
  const std::vector<double>& caps = *state.caps;
  std::vector<double> c_U(state.n(), 0.0);
  for (const std::size_t j : state.at_cap) c_U[j] = checked_at(caps, j, "caps");
  const std::vector<double> g_U =
      counted_product(state.kinship, c_U, state.ridge, state.counters);

  input.h.resize(p);
  for (std::size_t i = 0; i < p; ++i) input.h[i] = checked_at(g_U, state.support[i], "g_U");

  double q_U = -0.0;
  for (const std::size_t j : state.at_cap) q_U += caps[j] * checked_at(g_U, j, "g_U");
  input.q_U = q_U;
  return at_cap_mass(state, state.at_cap);
}

namespace {

enum class Verdict : std::uint8_t { Stays, ReachesCap, Dropped };

}  // namespace

bool classify_members(LoopState<DenseZ>& state, const std::vector<double>& c_S,
                      StarvesSupport starves) {
  const std::vector<double>& caps = *state.caps;
  const std::size_t p = state.support.size();
  const std::size_t held_before = state.at_cap.size();
  std::vector<Verdict> verdicts(p, Verdict::Stays);
  bool any_left = false;
  bool dropped_below_minus_tol = false;
  for (std::size_t i = 0; i < p; ++i) {
    const std::size_t j = state.support[i];
    const double value = checked_at(c_S, i, "c_S");
    if (value > checked_at(caps, j, "caps") + state.tol) {
      verdicts[i] = Verdict::ReachesCap;
      state.at_cap.push_back(j);
      any_left = true;
    } else if (value < state.tol) {
      // Below +tol, not only below -tol: every closed form is classified, so a member that the
      // closed form barely uses leaves at once instead of waiting for some member to go negative.
      verdicts[i] = Verdict::Dropped;
      dropped_below_minus_tol = dropped_below_minus_tol || value < -state.tol;
      any_left = true;
    }
  }
  if (!any_left) return false;

  // Drop first (see the header) only where the step as it stands would starve the support: the
  // mass is judged from U as it would stand after the step, exactly as the next pass works it
  // out. Without a member reaching the cap, dropping first is the same step.
  const bool drop_first = state.at_cap.size() > held_before && dropped_below_minus_tol &&
                          starves(at_cap_mass(state, state.at_cap), state.tol);
  if (drop_first) state.at_cap.resize(held_before);

  std::vector<std::size_t> staying;
  staying.reserve(p);
  for (std::size_t i = 0; i < p; ++i) {
    const std::size_t j = state.support[i];
    if (verdicts[i] == Verdict::Dropped) {
      state.dropped[j] = 1;
    } else if (verdicts[i] == Verdict::Stays || drop_first) {
      staying.push_back(j);
    }
  }
  state.support = std::move(staying);
  return true;
}

std::optional<RootInT> best_root_in_t(const std::vector<double>& roots,
                                      const std::vector<double>& x, const std::vector<double>& y,
                                      const std::vector<double>& b_S) {
  std::optional<RootInT> best;
  double best_objective = 0.0;
  for (const double t : roots) {
    if (t <= 0.0) continue;  // a NaN root is not skipped
    RootInT candidate{t, std::vector<double>(x.size())};
    double objective = -0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      candidate.c_S[i] = t * x[i] + y[i];
      objective += b_S[i] * candidate.c_S[i];
    }
    if (!best || objective > best_objective) {
      best_objective = objective;
      best = std::move(candidate);
    }
  }
  return best;
}

}  // namespace tarn::support_first::detail
