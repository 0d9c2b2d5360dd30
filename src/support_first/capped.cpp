// The capped problem: maximise b^T c subject to Σ c = 1, 0 <= c_i <= caps_i and c^T G c <= k.
//
// The shared loop with three steps of its own: the at-cap contribution at the top of every pass
// (the mass and the part of c^T G c that U takes), a closed form on S that sees U only through
// those constants, and the classification step with its re-seed from the best candidate not at
// its cap. Releases from U happen in the shared pricing step.
#include "support_first/capped.hpp"

#include <cmath>

#include "support_first/at_cap.hpp"
#include "support_first/loop.hpp"

namespace tarn::support_first {
namespace detail {
namespace {

// Below this |A| the multiplier mu0 = B / A is meaningless.
constexpr double kNegligibleA = 1e-300;

}  // namespace

std::optional<ClosedForm> closed_form_capped(const Matrix& block, const std::vector<double>& b_S,
                                             const std::vector<double>& h, double q_U, double rho,
                                             double k) {
  const std::size_t p = b_S.size();
  if (p == 1) {
    // Both tests reject only on a strict comparison, so a NaN passes them.
    if (rho < -kFixedCaseSlack) return std::nullopt;
    const double h0 = h[0];
    const double whole = q_U + ((h0 + h0) * rho + (rho * rho) * block(0, 0));
    if (whole > k + kFixedCaseSlack) return std::nullopt;
    return ClosedForm{{rho}, +0.0, b_S[0], b_S[0]};
  }

  Matrix rhs(static_cast<Eigen::Index>(p), 3);
  for (std::size_t i = 0; i < p; ++i) {
    const Eigen::Index row = static_cast<Eigen::Index>(i);
    rhs(row, 0) = 1.0;
    rhs(row, 1) = b_S[i];
    rhs(row, 2) = h[i];
  }
  const std::optional<Matrix> solution = solve_with_block(block, rhs);
  if (!solution) return std::nullopt;
  const Vector u = solution->col(0);  // G_SS^-1 1
  const Vector v = solution->col(1);  // G_SS^-1 b_S
  const Vector w = solution->col(2);  // G_SS^-1 h
  double A = -0.0, B = -0.0, D = -0.0;
  for (Eigen::Index i = 0; i < u.size(); ++i) A += u[i];
  for (Eigen::Index i = 0; i < v.size(); ++i) B += v[i];
  for (Eigen::Index i = 0; i < w.size(); ++i) D += w[i];
  if (std::fabs(A) < kNegligibleA) return std::nullopt;  // a NaN A goes on

  // c_S = t x + y meets Σ c_S = rho for every t; it is the stationary point for 2 lambda = 1/t
  // and mu = mu0 - nu / t.
  const double mu0 = B / A;
  const double nu = (rho + D) / A;
  std::vector<double> x(p), y(p);
  // These five sums start from +0.0, unlike the others of this loop.
  double T1 = +0.0, T2 = +0.0, T3 = +0.0, T4 = +0.0, T5 = +0.0;
  for (std::size_t i = 0; i < p; ++i) {
    const Eigen::Index row = static_cast<Eigen::Index>(i);
    x[i] = v[row] - mu0 * u[row];
    y[i] = nu * u[row] - w[row];
    T1 += x[i] * (b_S[i] - mu0);
    T2 += h[i] * x[i];
    T3 += (nu - h[i]) * x[i];
    T4 += h[i] * y[i];
    T5 += y[i] * (nu - h[i]);
  }
  // The whole c^T G c = c_S^T G_SS c_S + 2 h^T c_S + q_U at c_S = t x + y, set equal to k (no
  // slack here), as a quadratic in t.
  const double a2 = T1;
  const double a1 = (T2 + T2) + (T3 + T3);
  const double a0 = ((T4 + T4) + T5) - (k - q_U);
  std::optional<RootInT> root = best_root_in_t(solve_quadratic(a2, a1, a0), x, y, b_S);
  if (!root) return std::nullopt;
  const double lambda = 1.0 / (root->t + root->t);
  const double mu = mu0 - (lambda + lambda) * nu;
  return ClosedForm{std::move(root->c_S), lambda, mu, mu};
}

namespace {

class CappedVariant {
 public:
  using Form = ClosedForm;

  explicit CappedVariant(double k) : k_(k) {}

  // At-cap contribution: what U takes of the mass and of c^T G c, afresh every pass.
  void begin_pass(LoopState<DenseZ>& state, PassInput& input) {
    rho_ = 1.0 - add_at_cap_contribution(state, input).total;
  }

  std::optional<Form> closed_form(const LoopState<DenseZ>&, const PassInput& input) const {
    return closed_form_capped(*input.block, input.b_S, input.h, input.q_U, rho_, k_);
  }

  // Classification step; an emptied support is re-seeded from the candidate with the largest b
  // that is not at its cap, whatever its dropped flag, which the re-seed clears.
  SupportChange reshape(LoopState<DenseZ>& state, const Form& form) const {
    if (!classify_members(state, form.c_S, starves_support)) return SupportChange::Unchanged;
    if (state.support.empty()) {
      const std::optional<std::size_t> seed =
          best_outside(state.b, state.at_cap, nullptr, std::nullopt);
      if (!seed) return SupportChange::Exhausted;
      state.dropped[*seed] = 0;
      state.support.push_back(*seed);
    }
    return SupportChange::Changed;
  }

 private:
  // rho as begin_pass works it out from U, below tol: no accept step is possible on it.
  static bool starves_support(const AtCapMass& held, double tol) { return 1.0 - held.total < tol; }

  double k_;
  double rho_ = 1.0;  // the mass left to S in the current pass
};

}  // namespace
}  // namespace detail

SupportFirstOutcome solve_capped(const GenotypeView& z, double s, double ridge,
                                 const std::vector<double>& b, const std::vector<double>& caps,
                                 double k, std::uint32_t max_iter, double tol) {
  return translating_allocation_failures("solve_capped", [&] {
    const std::size_t n = b.size();
    if (n == 0) return detail::immediate_stop(0);
    const DenseZ kinship(z, s);
    const std::size_t start = detail::start_candidate(b);
    detail::LoopState<DenseZ> state{kinship, ridge, b, &caps, nullptr, tol, {start}, {},
                                    std::vector<double>(n, 0.0), std::vector<std::uint8_t>(n, 0),
                                    GramCache(), {}};
    state.c[start] = detail::start_value(checked_at(caps, start, "caps"), 1.0);
    detail::CappedVariant variant(k);
    return detail::run_passes(state, variant, k, max_iter);
  });
}

}  // namespace tarn::support_first
