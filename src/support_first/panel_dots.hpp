// The Gram cache's dot products: one later member's row against the rows of earlier members,
// many at once.
//
// Every dot product is summed on its own, from -0.0, one term at a time in marker order, each
// term the product of the later member's value and the earlier member's value (that order: see
// ordered_arithmetic.hpp); the running sum is the first term of every addition. Doing many of
// them side by side changes nothing in any of them: it only hides the latency of each addition
// behind the additions of the others.
#pragma once

#include <cstddef>
#include <vector>

#include "tarn/support_first.hpp"

namespace tarn::support_first::detail {

// One piece of the work: the later row `later` (m contiguous doubles) against every lane of one
// or two panels. The sums of panel P's lanes go to sums[P * kPanelLanes ...]: `sums` is a column
// laid out like the slots.
struct DotJob {
  const double* later;
  std::size_t first_panel;
  std::size_t second_panel;  // kNoPanel when the job has one panel
  double* sums;
};

inline constexpr std::size_t kNoPanel = static_cast<std::size_t>(-1);

// Runs the jobs, spread over the workers in runs of jobs whose length depends on the sizes alone.
// Each job writes only its own panels' part of its column.
void run_dot_jobs(const GenotypeRowPanels& rows, const std::vector<DotJob>& jobs);

}  // namespace tarn::support_first::detail
