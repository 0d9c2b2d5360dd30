#include "support_first/panel_dots.hpp"

#include <algorithm>
#include <cstring>

#include "support_first/ordered_arithmetic.hpp"
#include "support_first/row_panels.hpp"
#include "tarn/parallel.hpp"

namespace tarn::support_first::detail {
namespace {

constexpr std::size_t kPairsPerPanel = kPanelLanes / 2;
// A run of jobs handed to one worker holds at least this many multiply-adds: waking the pool for
// less costs more than it saves, and a small sync then runs on the calling thread.
constexpr std::size_t kWorkPerChunk = std::size_t{1} << 18;

// Two panels give sixteen sums in flight, held in eight registers of two lanes: enough
// independent additions to keep the adder busy while each waits for the one before it.
template <std::size_t kPanels>
void panel_dot_products(const double* const (&panels)[kPanels], std::size_t m,
                        const double* later, double* const (&sums)[kPanels]) {
  DoublePair running[kPanels][kPairsPerPanel];
  for (auto& panel : running) {
    for (DoublePair& pair : panel) pair = DoublePair{-0.0, -0.0};
  }
  for (std::size_t k = 0; k < m; ++k) {
    const DoublePair value = {later[k], later[k]};
    for (std::size_t p = 0; p < kPanels; ++p) {
      const double* const marker = panels[p] + k * kPanelLanes;
      for (std::size_t pair = 0; pair < kPairsPerPanel; ++pair) {
        DoublePair earlier;
        std::memcpy(&earlier, marker + 2 * pair, sizeof earlier);
        running[p][pair] = ordered_plus(running[p][pair], ordered_times(value, earlier));
      }
    }
  }
  for (std::size_t p = 0; p < kPanels; ++p) {
    std::memcpy(sums[p], running[p], sizeof running[p]);
  }
}

}  // namespace

void run_dot_jobs(const GenotypeRowPanels& rows, const std::vector<DotJob>& jobs) {
  const std::size_t m = rows.length;
  const std::size_t work_per_job = 2 * kPanelLanes * std::max<std::size_t>(m, 1);
  const std::size_t jobs_per_chunk = std::max<std::size_t>(kWorkPerChunk / work_per_job, 1);
  parallel::for_each_chunk(jobs.size(), jobs_per_chunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) {
      const DotJob& job = jobs[j];
      double* const first_sums = job.sums + job.first_panel * kPanelLanes;
      if (job.second_panel == kNoPanel) {
        const double* const panels[1] = {panel_at(rows, job.first_panel)};
        double* const sums[1] = {first_sums};
        panel_dot_products<1>(panels, m, job.later, sums);
      } else {
        const double* const panels[2] = {panel_at(rows, job.first_panel),
                                         panel_at(rows, job.second_panel)};
        double* const sums[2] = {first_sums, job.sums + job.second_panel * kPanelLanes};
        panel_dot_products<2>(panels, m, job.later, sums);
      }
    }
  });
}

}  // namespace tarn::support_first::detail
