// The sexed problem: maximise b^T c subject to Σ_males c = 1/2, Σ_females c = 1/2, c >= 0 and
// c^T G c <= k. G is reached only through the Kinship interface.
//
// What is the sexed variant's own, all in this file: the start pair (the best male and the best
// female, one half each), the immediate stop when a sex has no candidate, the closed form with
// one multiplier per sex (a quadratic in lambda), and the drop step that never leaves the
// support without a male or without a female. The passes, the fallback entry, the accept step,
// the pricing step (which charges each outsider the multiplier of its own sex) and both exits
// are the shared loop's.
#include "support_first/sexed.hpp"

#include "support_first/loop.hpp"
#include "support_first/sex_split.hpp"

namespace tarn::support_first {
namespace detail {
namespace {

// With one member of each sex both contributions are pinned at one half, so the closed form
// only checks their relationship against k, with the fixed cases' slack.
std::optional<ClosedForm> pair_form(const Matrix& block, const std::vector<double>& b_S,
                                    const std::vector<std::uint8_t>& male_S, double k) {
  const double w = ((block(0, 0) + block(1, 1)) + 2.0 * block(0, 1)) * 0.25;
  // A NaN form is not above the bound, so it is admitted and its NaN reaches the outcome.
  if (w > k + kFixedCaseSlack) return std::nullopt;
  const std::size_t male_member = male_S[0] != 0 ? 0 : 1;
  return ClosedForm{{0.5, 0.5}, +0.0, b_S[male_member], b_S[1 - male_member]};
}

}  // namespace

std::optional<ClosedForm> closed_form_sexed(const Matrix& block, const std::vector<double>& b_S,
                                            const std::vector<std::uint8_t>& male_S, double k) {
  const std::size_t p = b_S.size();
  if (!holds_both_sexes(male_S)) return std::nullopt;
  if (p == 2) return pair_form(block, b_S, male_S, k);

  Matrix rhs(row(p), 3);
  for (std::size_t i = 0; i < p; ++i) {
    rhs(row(i), 0) = male_S[i] != 0 ? 1.0 : 0.0;
    rhs(row(i), 1) = male_S[i] != 0 ? 0.0 : 1.0;
    rhs(row(i), 2) = b_S[i];
  }
  const std::optional<Matrix> solution = solve_with_block(block, rhs);
  if (!solution) return std::nullopt;
  const Vector u_M = solution->col(0);  // G_S^-1 1_M
  const Vector u_F = solution->col(1);  // G_S^-1 1_F
  const Vector v = solution->col(2);    // G_S^-1 b_S

  // Unlike the plain closed form, these sums start from +0.0.
  double A_MM = 0.0, A_MF = 0.0, B_M = 0.0;
  double A_FM = 0.0, A_FF = 0.0, B_F = 0.0;
  for (std::size_t i = 0; i < p; ++i) {
    if (male_S[i] != 0) {
      A_MM += u_M[row(i)];
      A_MF += u_F[row(i)];
      B_M += v[row(i)];
    } else {
      A_FM += u_M[row(i)];
      A_FF += u_F[row(i)];
      B_F += v[row(i)];
    }
  }

  // Both sum constraints, with c_S = G_S^-1 (b_S - mu_M 1_M - mu_F 1_F) / (2 lambda), form a
  // 2 x 2 system for (mu_M, mu_F) whose right-hand side holds lambda; mu = mu0 - 2 lambda nu.
  const double det = A_FF * A_MM - A_MF * A_FM;
  if (sum_multipliers_singular(A_MM, A_MF, A_FM, A_FF, det)) return std::nullopt;
  const double mu0_M = (A_FF * B_M - A_MF * B_F) / det;
  const double mu0_F = (A_MM * B_F - A_FM * B_M) / det;
  const double nu_M = (0.5 * A_FF - 0.5 * A_MF) / det;
  const double nu_F = (0.5 * A_MM - 0.5 * A_FM) / det;

  // c_S = x / (2 lambda) + y meets both sums for every lambda. With G_S x = b_S - mu0_sex and
  // G_S y = nu_sex, c_S^T G_S c_S = P / (4 lambda^2) + Q / lambda + R.
  std::vector<double> x(p), y(p);
  double P = 0.0, Q = 0.0, R = 0.0;
  for (std::size_t i = 0; i < p; ++i) {
    const bool is_male_member = male_S[i] != 0;
    const double mu0 = is_male_member ? mu0_M : mu0_F;
    const double nu = is_male_member ? nu_M : nu_F;
    x[i] = v[row(i)] - (mu0_F * u_F[row(i)] + mu0_M * u_M[row(i)]);
    y[i] = nu_M * u_M[row(i)] + nu_F * u_F[row(i)];
    P += (b_S[i] - mu0) * x[i];
    Q += x[i] * nu;
    R += nu * y[i];
  }

  // Setting the form to the plain k (the slack is only the pair's) and multiplying through by
  // 4 lambda^2 gives this quadratic in lambda.
  const std::vector<double> roots = solve_quadratic((R - k) * 4.0, Q * 4.0, P);
  std::optional<ClosedForm> best;
  double best_objective = 0.0;
  for (const double lambda : roots) {
    if (lambda <= 0.0) continue;  // a NaN root is not skipped
    const double two_lambda = lambda + lambda;
    ClosedForm form;
    form.c_S.resize(p);
    double objective = -0.0;
    for (std::size_t i = 0; i < p; ++i) {
      form.c_S[i] = x[i] / two_lambda + y[i];
      objective += b_S[i] * form.c_S[i];
    }
    // The first root taken keeps its place unless a later one is strictly better.
    if (!best || objective > best_objective) {
      form.lambda = lambda;
      form.mu_male = mu0_M - two_lambda * nu_M;
      form.mu_female = mu0_F - two_lambda * nu_F;
      best = std::move(form);
      best_objective = objective;
    }
  }
  return best;
}

namespace {

class SexedVariant {
 public:
  using Form = ClosedForm;

  SexedVariant(double k, std::size_t male_start, std::size_t female_start)
      : k_(k), male_start_(male_start), female_start_(female_start) {}

  void begin_pass(LoopState<packed::Kinship>&, PassInput&) {}

  std::optional<Form> closed_form(const LoopState<packed::Kinship>& state,
                                  const PassInput& input) const {
    return closed_form_sexed(*input.block, input.b_S, member_sexes(state.support, *state.male), k_);
  }

  // Drop step: once any member falls below -tol, every member at or below +tol leaves (its
  // dropped flag set). A sex left without a member gets its start candidate back, male first,
  // so the next closed form still has both sum constraints to meet. A start candidate put back
  // keeps whatever flag it has: the fallback entry must still not re-admit it on its own.
  SupportChange reshape(LoopState<packed::Kinship>& state, const Form& form) const {
    bool any_negative = false;
    for (const double value : form.c_S) any_negative = any_negative || value < -state.tol;
    if (!any_negative) return SupportChange::Unchanged;
    std::vector<std::size_t> kept;
    bool kept_male = false, kept_female = false;
    for (std::size_t i = 0; i < state.support.size(); ++i) {
      const std::size_t member = state.support[i];
      if (form.c_S[i] > state.tol) {
        kept.push_back(member);
        (is_male(state.male, member) ? kept_male : kept_female) = true;
      } else {
        state.dropped[member] = 1;
      }
    }
    if (!kept_male) kept.push_back(male_start_);
    if (!kept_female) kept.push_back(female_start_);
    state.support = std::move(kept);
    return SupportChange::Changed;
  }

 private:
  double k_;
  std::size_t male_start_;
  std::size_t female_start_;
};

}  // namespace
}  // namespace detail

SupportFirstOutcome solve_sexed_impl(const packed::Kinship& kinship, double ridge,
                                     const std::vector<double>& b,
                                     const std::vector<std::uint8_t>& male, double k,
                                     std::uint32_t max_iter, double tol) {
  return translating_allocation_failures("solve_sexed", [&] {
    const std::size_t n = b.size();
    if (n == 0) return detail::immediate_stop(0);
    const std::optional<std::size_t> male_start = detail::start_candidate_of_sex(b, male, true);
    const std::optional<std::size_t> female_start =
        detail::start_candidate_of_sex(b, male, false);
    // Without both sexes there is no c meeting both sums; stop before any product.
    if (!male_start || !female_start) return detail::immediate_stop(n);

    detail::LoopState<packed::Kinship> state{kinship,
                                             ridge,
                                             b,
                                             nullptr,
                                             &male,
                                             tol,
                                             {*male_start, *female_start},
                                             {},
                                             std::vector<double>(n, 0.0),
                                             std::vector<std::uint8_t>(n, 0),
                                             GramCache(),
                                             {}};
    state.c[*male_start] = 0.5;
    state.c[*female_start] = 0.5;
    detail::SexedVariant variant(k, *male_start, *female_start);
    return detail::run_passes(state, variant, k, max_iter);
  });
}

SupportFirstOutcome solve_sexed(const GenotypeView& z, double s, double ridge,
                                const std::vector<double>& b,
                                const std::vector<std::uint8_t>& male, double k,
                                std::uint32_t max_iter, double tol) {
  const DenseZ kinship(z, s);
  return solve_sexed_impl(kinship, ridge, b, male, k, max_iter, tol);
}

}  // namespace tarn::support_first
