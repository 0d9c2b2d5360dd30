#include "support_first/at_cap.hpp"

#include <utility>

#include "tarn/internal_failure.hpp"

namespace tarn::support_first::detail {

AtCapMass add_at_cap_contribution(LoopState<DenseZ>& state, PassInput& input) {
  const std::size_t p = state.support.size();
  AtCapMass mass;
  if (state.at_cap.empty()) {
    input.h.assign(p, 0.0);
    input.q_U = +0.0;
    return mass;
  }
  const std::vector<double>& caps = *state.caps;
  std::vector<double> c_U(state.n(), 0.0);
  for (const std::size_t j : state.at_cap) c_U[j] = checked_at(caps, j, "caps");
  const std::vector<double> g_U =
      counted_product(state.kinship, c_U, state.ridge, state.counters);

  input.h.resize(p);
  for (std::size_t i = 0; i < p; ++i) input.h[i] = checked_at(g_U, state.support[i], "g_U");

  // Sums over U follow the list order, which is the order in which its members reached their
  // cap; a release keeps the order of the others.
  double q_U = -0.0;
  for (const std::size_t j : state.at_cap) {
    const double cap = caps[j];
    q_U += cap * checked_at(g_U, j, "g_U");
    mass.total += cap;
    if (state.male != nullptr) {
      if (is_male(state.male, j)) {
        mass.male += cap;
      } else {
        mass.female += cap;
      }
    }
  }
  input.q_U = q_U;
  return mass;
}

bool classify_members(LoopState<DenseZ>& state, const std::vector<double>& c_S) {
  const std::vector<double>& caps = *state.caps;
  std::vector<std::size_t> staying;
  staying.reserve(state.support.size());
  bool any_left = false;
  for (std::size_t i = 0; i < state.support.size(); ++i) {
    const std::size_t j = state.support[i];
    const double value = checked_at(c_S, i, "c_S");
    if (value > checked_at(caps, j, "caps") + state.tol) {
      state.at_cap.push_back(j);
      any_left = true;
    } else if (value < state.tol) {
      // Below +tol, not only below -tol: every closed form is classified, so a member that the
      // closed form barely uses leaves at once instead of waiting for some member to go negative.
      state.dropped[j] = 1;
      any_left = true;
    } else {
      staying.push_back(j);
    }
  }
  if (any_left) state.support = std::move(staying);
  return any_left;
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
