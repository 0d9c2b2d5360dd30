// What the two capped loops (capped, and sexed capped) share beyond the common loop of
// loop.hpp: the at-cap contribution worked out at the start of every pass, the classification
// step that moves members onto their cap or out of the support, and the pick among the roots
// of a closed form's quadratic in t = 1 / (2 lambda).
//
// All of it works on the loop state of a DenseZ loop. Candidate indices come from the loop's
// own lists; a `caps` or `male` list shorter than n makes the first read past its end an
// InternalFailure.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "support_first/loop.hpp"

namespace tarn::support_first::detail {

// The caps of the at-cap list U summed in list order: in total, and split by sex when the loop
// has one (both split sums stay -0.0 without a sex split). Every sum starts from -0.0, so an
// empty U leaves the whole mass to the support unchanged: 1.0 - (-0.0) is 1.0.
struct AtCapMass {
  double total = -0.0;
  double male = -0.0;
  double female = -0.0;
};

// The caps of `at_cap` summed in list order, as the at-cap contribution sums them at the start
// of a pass.
AtCapMass at_cap_mass(const LoopState<DenseZ>& state, const std::vector<std::size_t>& at_cap);

// The at-cap contribution of one pass. While U is not empty: c_U (caps on U, zero elsewhere),
// g_U = G c_U as one counted product, input.h = g_U at the members of S in support order, and
// input.q_U = sum of caps_j g_U,j over U in list order from -0.0 (that is c_U^T G c_U). It is
// redone every pass because g_U is not kept between passes. With U empty, input.h is p zeros,
// input.q_U is +0.0 and no product is made.
AtCapMass add_at_cap_contribution(LoopState<DenseZ>& state, PassInput& input);

// Whether the support would be left a mass too small for any accept step (below tol, strict)
// once U holds `held`, with the mass worked out exactly as the variant's next pass works it out
// (1 - the total, or 1/2 - each sex's sum). A NaN mass is not too small.
using StarvesSupport = bool (*)(const AtCapMass& held, double tol);

// Classification step, on the closed form's c_S (support order). A member above its cap + tol
// (strict) is appended to U; otherwise one below tol (strict) gets its dropped flag set; both
// leave S, the others stay in their order. A NaN c_S,i never leaves. A NaN cap is never
// exceeded, so its member stays unless c_S,i is below tol, when it is dropped like any other.
//
// One exception, drop first: when the members reaching their cap would leave the support a mass
// that `starves` it, and some member that the step drops lies below -tol (strict, so a NaN never
// counts), nobody reaches the cap in this step. The members below tol are dropped as usual and
// the members above their cap stay in S, to be judged again on the smaller support in the next
// pass. The plain step would be a dead end there: U shrinks only by a release, a release needs an
// accept step, and an accept step needs every member at tol or above while the members must sum
// to a mass below tol. The loop would spin on a re-seed that is dropped again until max_iter or,
// with the mass below zero, add outsiders through the fallback entry until none is left. What
// leads there is a closed form that ignores the caps: it puts one member far above its cap
// exactly where another goes far below zero, the second paying for the first. When nobody
// reaches the cap, or no dropped member is below -tol, or the mass is not too small, the step is
// the plain one; a run that the plain step would complete never meets the exception.
//
// Returns whether any member left; c is never touched and no product is made.
bool classify_members(LoopState<DenseZ>& state, const std::vector<double>& c_S,
                      StarvesSupport starves);

// The root of the quadratic in t that a capped closed form takes, with its c_S = t x + y.
struct RootInT {
  double t = 0.0;
  std::vector<double> c_S;
};

// Tries the roots in the order given: a root t <= 0 is skipped (a NaN root is not), and a later
// root replaces the first one kept only when its objective b_S^T c_S (summed from -0.0) is
// strictly greater. Nothing when every root is skipped.
std::optional<RootInT> best_root_in_t(const std::vector<double>& roots,
                                      const std::vector<double>& x, const std::vector<double>& y,
                                      const std::vector<double>& b_S);

}  // namespace tarn::support_first::detail
