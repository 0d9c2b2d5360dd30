// The plain problem: maximise b^T c subject to Σ c = 1, c >= 0 and c^T G c <= k.
#include "support_first/plain.hpp"

#include "support_first/loop.hpp"

namespace tarn::support_first {
namespace detail {
namespace {

// The root (or roots) of the closed form's quadratic in mu that give theta > 0, best objective
// first; the first root wins a tie.
std::optional<ClosedForm> best_root(const std::vector<double>& roots, const Vector& u,
                                    const Vector& v, const std::vector<double>& b_S, double A,
                                    double B) {
  std::optional<ClosedForm> best;
  double best_objective = 0.0;
  for (const double mu : roots) {
    const double theta = B - mu * A;
    if (theta <= 0.0) continue;  // a NaN theta is not skipped
    ClosedForm form;
    form.c_S.resize(b_S.size());
    double objective = -0.0;
    for (std::size_t i = 0; i < b_S.size(); ++i) {
      const Eigen::Index row = static_cast<Eigen::Index>(i);
      form.c_S[i] = (v[row] - mu * u[row]) / theta;
      objective += b_S[i] * form.c_S[i];
    }
    if (!best || objective > best_objective) {
      form.lambda = theta / 2.0;
      form.mu_male = mu;
      form.mu_female = mu;
      best = std::move(form);
      best_objective = objective;
    }
  }
  return best;
}

}  // namespace

std::optional<ClosedForm> closed_form(const Matrix& block, const std::vector<double>& b_S,
                                      double k) {
  const std::size_t p = b_S.size();
  if (p == 1) {
    // No slack: the single member is admissible exactly when its diagonal entry fits under k.
    if (!(k >= block(0, 0))) return std::nullopt;
    return ClosedForm{{1.0}, +0.0, b_S[0], b_S[0]};
  }
  Matrix rhs(static_cast<Eigen::Index>(p), 2);
  for (std::size_t i = 0; i < p; ++i) {
    rhs(static_cast<Eigen::Index>(i), 0) = 1.0;
    rhs(static_cast<Eigen::Index>(i), 1) = b_S[i];
  }
  const std::optional<Matrix> x = solve_with_block(block, rhs);
  if (!x) return std::nullopt;
  const Vector u = x->col(0);  // G_SS^-1 1
  const Vector v = x->col(1);  // G_SS^-1 b_S
  double A = -0.0, B = -0.0, C = -0.0;
  for (std::size_t i = 0; i < p; ++i) A += u[static_cast<Eigen::Index>(i)];
  for (std::size_t i = 0; i < p; ++i) B += v[static_cast<Eigen::Index>(i)];
  for (std::size_t i = 0; i < p; ++i) C += b_S[i] * v[static_cast<Eigen::Index>(i)];
  // c_S = (v - mu u) / theta with theta = B - mu A meets Σ c_S = 1; requiring c_S^T G c_S = k
  // and multiplying through by -theta^2 gives this quadratic in mu.
  const double t = k * A - 1.0;
  const double a = A * t;
  const double b = (-2.0 * B) * t;
  const double c = (k * B) * B - C;
  return best_root(solve_quadratic(a, b, c), u, v, b_S, A, B);
}

namespace {

class PlainVariant {
 public:
  using Form = ClosedForm;

  PlainVariant(double k, std::size_t start) : k_(k), start_(start) {}

  void begin_pass(LoopState<DenseZ>&, PassInput&) {}

  std::optional<Form> closed_form(const LoopState<DenseZ>&, const PassInput& input) const {
    return detail::closed_form(*input.block, input.b_S, k_);
  }

  // Drop step: once any member falls below -tol, every member at or below +tol leaves (its
  // dropped flag set); an emptied support restarts from the start candidate.
  SupportChange reshape(LoopState<DenseZ>& state, const Form& form) const {
    bool any_negative = false;
    for (const double value : form.c_S) any_negative = any_negative || value < -state.tol;
    if (!any_negative) return SupportChange::Unchanged;
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < state.support.size(); ++i) {
      if (form.c_S[i] > state.tol) {
        kept.push_back(state.support[i]);
      } else {
        state.dropped[state.support[i]] = 1;
      }
    }
    if (kept.empty()) kept.push_back(start_);
    state.support = std::move(kept);
    return SupportChange::Changed;
  }

 private:
  double k_;
  std::size_t start_;
};

}  // namespace
}  // namespace detail

SupportFirstOutcome solve(const GenotypeView& z, double s, double ridge,
                          const std::vector<double>& b, double k, std::uint32_t max_iter,
                          double tol) {
  return translating_allocation_failures("solve", [&] {
    const std::size_t n = b.size();
    if (n == 0) return detail::immediate_stop(0);
    const DenseZ kinship(z, s);
    const std::size_t start = detail::start_candidate(b);
    detail::LoopState<DenseZ> state{kinship, ridge, b, nullptr, nullptr, tol, {start}, {},
                                    std::vector<double>(n, 0.0), std::vector<std::uint8_t>(n, 0),
                                    GramCache(), {}};
    state.c[start] = 1.0;
    detail::PlainVariant variant(k, start);
    return detail::run_passes(state, variant, k, max_iter);
  });
}

}  // namespace tarn::support_first
