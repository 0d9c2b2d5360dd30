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

// The at-cap contribution of one pass. While U is not empty: c_U (caps on U, zero elsewhere),
// g_U = G c_U as one counted product, input.h = g_U at the members of S in support order, and
// input.q_U = sum of caps_j g_U,j over U in list order from -0.0 (that is c_U^T G c_U). It is
// redone every pass because g_U is not kept between passes. With U empty, input.h is p zeros,
// input.q_U is +0.0 and no product is made.
AtCapMass add_at_cap_contribution(LoopState<DenseZ>& state, PassInput& input);

// Classification step, on the closed form's c_S (support order). A member above its cap + tol
// (strict) is appended to U; otherwise one below tol (strict) gets its dropped flag set; both
// leave S, the others stay in their order. A NaN c_S,i, or a NaN cap, leaves its member where it
// is. Returns whether any member left; c is never touched and no product is made.
bool classify_members(LoopState<DenseZ>& state, const std::vector<double>& c_S);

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
