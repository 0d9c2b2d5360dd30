// The Gram cache's dot products: many side by side, each summed alone in marker order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support_first/panel_dots.hpp"
#include "support_first/row_panels.hpp"
#include "tarn/parallel.hpp"
#include "test_instances.hpp"

namespace {

namespace detail = tarn::support_first::detail;
using detail::kPanelLanes;

using tarn::testing::bits;


// Values whose sums lose bits to rounding at every step, spread over many magnitudes, so that
// any other order of summation, or a fused multiply-add, would show in the last bits.
double awkward(std::mt19937_64& rng) {
  const double mantissa = tarn::testing::uniform01(rng) - 0.5;
  return std::ldexp(mantissa, static_cast<int>(rng() % 40) - 20);
}

struct DotCase {
  std::string name;
  std::size_t slots, m;
  int workers;
};

void PrintTo(const DotCase& param, std::ostream* out) { *out << param.name; }

class PanelDotsTest : public ::testing::TestWithParam<DotCase> {};

// Every slot against two later rows, in jobs of one and of two panels: each sum equals the one
// running sum from -0.0 over the markers in order.
TEST_P(PanelDotsTest, EachSumIsTheSequentialSum) {
  const DotCase& param = GetParam();
  struct Guard {
    ~Guard() { tarn::parallel::set_worker_count(0); }
  } guard;
  tarn::parallel::set_worker_count(param.workers);
  std::mt19937_64 rng(param.slots * 31 + param.m);
  tarn::support_first::GenotypeRowPanels rows;
  rows.length = param.m;
  detail::reserve_slots(rows, param.slots);
  for (double& value : rows.values) value = awkward(rng);
  std::vector<double> later(2 * param.m);
  for (double& value : later) value = awkward(rng);

  const std::size_t panels = detail::panels_for(param.slots);
  std::vector<double> sums(2 * panels * kPanelLanes, 0.0);
  std::vector<detail::DotJob> jobs;
  for (std::size_t r = 0; r < 2; ++r) {
    double* const column = sums.data() + r * panels * kPanelLanes;
    const double* const row = later.data() + r * param.m;
    // The first later row in pairs of panels, the second one panel at a time.
    const std::size_t step = r == 0 ? 2 : 1;
    for (std::size_t panel = 0; panel < panels; panel += step) {
      const std::size_t second = step == 2 && panel + 1 < panels ? panel + 1 : detail::kNoPanel;
      jobs.push_back({row, panel, second, column});
    }
  }
  detail::run_dot_jobs(rows, jobs);

  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t slot = 0; slot < panels * kPanelLanes; ++slot) {
      double sum = -0.0;
      for (std::size_t k = 0; k < param.m; ++k) {
        sum += later[r * param.m + k] * rows.values[detail::offset_of(rows, slot, k)];
      }
      ASSERT_EQ(bits(sums[r * panels * kPanelLanes + slot]), bits(sum))
          << "later row " << r << ", slot " << slot;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PanelDotsTest,
    ::testing::Values(DotCase{"no_markers", 5, 0, 1},  // every sum stays -0.0
                      DotCase{"one_marker", 8, 1, 1}, DotCase{"one_panel", 3, 37, 1},
                      DotCase{"odd_panel_count", 40, 129, 1},
                      DotCase{"many_chunks", 70, 4000, 4}),
    [](const ::testing::TestParamInfo<DotCase>& info) { return info.param.name; });

}  // namespace
