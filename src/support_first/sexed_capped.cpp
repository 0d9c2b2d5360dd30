// The sexed capped problem: maximise b^T c subject to Σ_males c = 1/2, Σ_females c = 1/2,
// 0 <= c_i <= caps_i and c^T G c <= k.
//
// The shared loop with the capped machinery (the at-cap contribution, the classification step,
// releases in the pricing step) and the split by sex (a start pair, one sum multiplier per sex).
// What is this variant's own, all in this file:
//   - the start pair at min(cap, 1/2) each, where the sexed loop puts 1/2 and the capped loop
//     puts min(cap, 1) on a single candidate;
//   - the closed form: a pair of one member per sex takes the mass left to each sex (the capped
//     loop's fixed case is a single member); the general case has the sexed loop's relative
//     determinant test and the capped loop's quadratic in t = 1 / (2 lambda);
//   - the re-seed of a lost sex with the best remaining candidate of that sex outside U, each
//     sex by itself (the sexed loop puts back its start candidate instead); a re-seed that finds
//     nobody ends the call.
#include "support_first/sexed_capped.hpp"

#include "support_first/at_cap.hpp"
#include "support_first/loop.hpp"
#include "support_first/sex_split.hpp"

namespace tarn::support_first {
namespace detail {
namespace {

// The pair's contributions are pinned at the mass left to each sex, so the closed form only
// checks them, with the fixed cases' slack.
std::optional<ClosedForm> pair_form(const Matrix& block, const std::vector<double>& b_S,
                                    const std::vector<std::uint8_t>& male_S,
                                    const std::vector<double>& h, double q_U, double r_m,
                                    double r_f, double k) {
  if (r_m < -kFixedCaseSlack || r_f < -kFixedCaseSlack) return std::nullopt;
  const std::size_t male_member = male_S[0] != 0 ? 0 : 1;
  const double c1 = male_member == 0 ? r_m : r_f;
  const double c2 = male_member == 0 ? r_f : r_m;
  const double whole =
      q_U + (2.0 * (c1 * h[0] + c2 * h[1]) +
             (((2.0 * c1) * c2) * block(0, 1) +
              ((c2 * c2) * block(1, 1) + (c1 * c1) * block(0, 0))));
  // A NaN form is not above the bound, so it is admitted.
  if (whole > k + kFixedCaseSlack) return std::nullopt;
  return ClosedForm{{c1, c2}, +0.0, b_S[male_member], b_S[1 - male_member]};
}

}  // namespace

std::optional<ClosedForm> closed_form_sexed_capped(const Matrix& block,
                                                   const std::vector<double>& b_S,
                                                   const std::vector<std::uint8_t>& male_S,
                                                   const std::vector<double>& h, double q_U,
                                                   double r_m, double r_f, double k) {
  const std::size_t p = b_S.size();
  if (!holds_both_sexes(male_S)) return std::nullopt;
  if (p == 2) return pair_form(block, b_S, male_S, h, q_U, r_m, r_f, k);

  Matrix rhs(row(p), 4);
  for (std::size_t i = 0; i < p; ++i) {
    rhs(row(i), 0) = male_S[i] != 0 ? 1.0 : 0.0;
    rhs(row(i), 1) = male_S[i] != 0 ? 0.0 : 1.0;
    rhs(row(i), 2) = b_S[i];
    rhs(row(i), 3) = h[i];
  }
  const std::optional<Matrix> solution = solve_with_block(block, rhs);
  if (!solution) return std::nullopt;
  const Vector a = solution->col(0);  // G_SS^-1 1_M
  const Vector f = solution->col(1);  // G_SS^-1 1_F
  const Vector v = solution->col(2);  // G_SS^-1 b_S
  const Vector w = solution->col(3);  // G_SS^-1 h

  // Unlike the capped loop's sums of u, v and w, these start from +0.0.
  double A_mm = +0.0, A_mf = +0.0, B_m = +0.0, D_m = +0.0;
  double A_fm = +0.0, A_ff = +0.0, B_f = +0.0, D_f = +0.0;
  for (std::size_t i = 0; i < p; ++i) {
    if (male_S[i] != 0) {
      A_mm += a[row(i)];
      A_mf += f[row(i)];
      B_m += v[row(i)];
      D_m += w[row(i)];
    } else {
      A_fm += a[row(i)];
      A_ff += f[row(i)];
      B_f += v[row(i)];
      D_f += w[row(i)];
    }
  }
  const double det = A_ff * A_mm - A_mf * A_fm;
  if (sum_multipliers_singular(A_mm, A_mf, A_fm, A_ff, det)) return std::nullopt;

  // mu0 and nu solve [[A_mm, A_mf], [A_fm, A_ff]] x = (B_m, B_f) and = (R_m, R_f) by the
  // explicit inverse; the sum multipliers are then mu = mu0 - nu / t.
  const double mu0_m = (B_m * A_ff - B_f * A_mf) / det;
  const double mu0_f = (B_f * A_mm - A_fm * B_m) / det;
  const double R_m = r_m + D_m;
  const double R_f = r_f + D_f;
  const double nu_m = (A_ff * R_m - R_f * A_mf) / det;
  const double nu_f = (A_mm * R_f - R_m * A_fm) / det;

  // c_S = t x + y meets both sums for every t. With G_SS x = b_S - mu0_sex and
  // G_SS y = nu_sex - h, the whole c^T G c is a quadratic in t.
  std::vector<double> x(p), y(p);
  double P_a = +0.0, P_b = +0.0, Q_c = +0.0, P_h = +0.0, H_q = +0.0;
  for (std::size_t i = 0; i < p; ++i) {
    const bool male_member = male_S[i] != 0;
    const double mu0 = male_member ? mu0_m : mu0_f;
    const double nu = male_member ? nu_m : nu_f;
    x[i] = v[row(i)] - (mu0_f * f[row(i)] + mu0_m * a[row(i)]);
    y[i] = (nu_f * f[row(i)] + nu_m * a[row(i)]) - w[row(i)];
    P_a += x[i] * (b_S[i] - mu0);
    P_b += x[i] * (nu - h[i]);
    Q_c += y[i] * (nu - h[i]);
    P_h += x[i] * h[i];
    H_q += h[i] * y[i];
  }
  // Set equal to the plain k: the slack is only the pair's.
  const double a2 = P_a;
  const double a1 = 2.0 * P_h + 2.0 * P_b;
  const double a0 = (2.0 * H_q + Q_c) - (k - q_U);
  std::optional<RootInT> root = best_root_in_t(solve_quadratic(a2, a1, a0), x, y, b_S);
  if (!root) return std::nullopt;
  const double lambda = 1.0 / (2.0 * root->t);
  const double two_lambda = 2.0 * lambda;
  return ClosedForm{std::move(root->c_S), lambda, mu0_m - two_lambda * nu_m,
                    mu0_f - two_lambda * nu_f};
}

namespace {

class SexedCappedVariant {
 public:
  using Form = ClosedForm;

  explicit SexedCappedVariant(double k) : k_(k) {}

  // At-cap contribution, with the mass that U leaves to each sex.
  void begin_pass(LoopState<DenseZ>& state, PassInput& input) {
    const AtCapMass mass = add_at_cap_contribution(state, input);
    r_m_ = 0.5 - mass.male;
    r_f_ = 0.5 - mass.female;
  }

  std::optional<Form> closed_form(const LoopState<DenseZ>& state, const PassInput& input) const {
    return closed_form_sexed_capped(*input.block, input.b_S,
                                    member_sexes(state.support, *state.male), input.h, input.q_U,
                                    r_m_, r_f_, k_);
  }

  // Classification step, then the re-seed of each sex the support lost, males first.
  SupportChange reshape(LoopState<DenseZ>& state, const Form& form) const {
    if (!classify_members(state, form.c_S, starves_support)) return SupportChange::Unchanged;
    if (!reseed_sex(state, true) || !reseed_sex(state, false)) return SupportChange::Exhausted;
    return SupportChange::Changed;
  }

 private:
  // r_m or r_f as begin_pass works them out from U, below tol: no accept step is possible on
  // it, since every member of that sex would have to be at tol or above.
  static bool starves_support(const AtCapMass& held, double tol) {
    return 0.5 - held.male < tol || 0.5 - held.female < tol;
  }

  // Re-seed of one sex: when no member of that sex is left, the best candidate of that sex not
  // at its cap joins, whatever its dropped flag, which it clears. The start candidate of the
  // sex may well be in U by now, which is why the pick is made afresh. False when nobody is
  // left to pick.
  static bool reseed_sex(LoopState<DenseZ>& state, bool of_male) {
    for (const std::size_t j : state.support) {
      if (is_male(state.male, j) == of_male) return true;
    }
    const std::optional<std::size_t> seed =
        best_outside(state.b, state.at_cap, state.male, of_male);
    if (!seed) return false;
    state.dropped[*seed] = 0;
    state.support.push_back(*seed);
    return true;
  }

  double k_;
  double r_m_ = 0.5;  // the mass left to the male members in the current pass
  double r_f_ = 0.5;  // and to the female members
};

}  // namespace
}  // namespace detail

SupportFirstOutcome solve_sexed_capped(const GenotypeView& z, double s, double ridge,
                                       const std::vector<double>& b,
                                       const std::vector<std::uint8_t>& male,
                                       const std::vector<double>& caps, double k,
                                       std::uint32_t max_iter, double tol) {
  return translating_allocation_failures("solve_sexed_capped", [&] {
    const std::size_t n = b.size();
    if (n == 0) return detail::immediate_stop(0);
    const std::optional<std::size_t> male_start = detail::start_candidate_of_sex(b, male, true);
    const std::optional<std::size_t> female_start =
        detail::start_candidate_of_sex(b, male, false);
    // Without both sexes there is no c meeting both sums; stop before any product.
    if (!male_start || !female_start) return detail::immediate_stop(n);

    const DenseZ kinship(z, s);
    detail::LoopState<DenseZ> state{kinship,
                                    ridge,
                                    b,
                                    &caps,
                                    &male,
                                    tol,
                                    {*male_start, *female_start},
                                    {},
                                    std::vector<double>(n, 0.0),
                                    std::vector<std::uint8_t>(n, 0),
                                    GramCache(),
                                    {}};
    state.c[*male_start] = detail::start_value(checked_at(caps, *male_start, "caps"), 0.5);
    state.c[*female_start] = detail::start_value(checked_at(caps, *female_start, "caps"), 0.5);
    detail::SexedCappedVariant variant(k);
    return detail::run_passes(state, variant, k, max_iter);
  });
}

}  // namespace tarn::support_first
