// Regression cases for faults that fuzzing found in the core. Each one pins a fix: the input is
// the smallest hand-made instance of the fault, and the check is the behaviour that the contract
// asks for in its place. scripts/sanitize.sh runs these under ASan and UBSan, which is where a
// read past the end shows even when the outcome would happen to look right.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tarn/internal_failure.hpp"
#include "tarn/matrix.hpp"
#include "tarn/support_first.hpp"

namespace {

using tarn::GenotypeView;
using tarn::InternalFailure;

// --- A genotype view with fewer rows than there are candidates ----------------------------------
//
// The solvers are handed a view of exactly n rows; anything else is a broken invariant and must
// end as an InternalFailure, never as a read past the end of a vector. With no markers (m = 0)
// the Gram cache reads no genotype at all, so a candidate beyond the view's rows can enter the
// support and, once above its cap, the at-cap list U. The at-cap contribution then summed
// caps_j * (G c_U)_j over U unchecked, reading G c_U (one entry per row of the view) past its
// end for that candidate.
//
// Both instances: three candidates, a view of two rows and no markers, s = 1 and ridge = 1, so
// that G is the identity as far as the view reaches; candidate 2 has the largest b, enters the
// first support, and comes out of the first closed form above its cap of 1/4.

constexpr std::size_t kCandidates = 3;
constexpr std::size_t kViewRows = 2;

GenotypeView rows_without_markers(std::size_t rows) {
  return GenotypeView{nullptr, rows, 0, 1, static_cast<std::ptrdiff_t>(rows)};
}

TEST(ViewShorterThanCandidates, CappedAtCapContributionFailsInternally) {
  const std::vector<double> b = {0.0, 0.0, 1.0};
  const std::vector<double> caps = {1.0, 1.0, 0.25};
  ASSERT_EQ(b.size(), kCandidates);
  EXPECT_THROW(tarn::support_first::solve_capped(rows_without_markers(kViewRows), 1.0, 1.0, b,
                                                 caps, 10.0, 50, 1e-9),
               InternalFailure);
}

TEST(ViewShorterThanCandidates, SexedCappedAtCapContributionFailsInternally) {
  const std::vector<double> b = {0.0, 0.0, 1.0};
  const std::vector<std::uint8_t> male = {1, 0, 0};
  const std::vector<double> caps = {1.0, 1.0, 0.25};
  ASSERT_EQ(b.size(), kCandidates);
  EXPECT_THROW(tarn::support_first::solve_sexed_capped(rows_without_markers(kViewRows), 1.0, 1.0,
                                                       b, male, caps, 10.0, 50, 1e-9),
               InternalFailure);
}

}  // namespace
