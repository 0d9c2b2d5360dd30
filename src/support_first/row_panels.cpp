#include "support_first/row_panels.hpp"

#include <algorithm>

#include "tarn/parallel.hpp"

namespace tarn::support_first::detail {
namespace {

// Runs of markers handed to one worker: never shorter than kFewestMarkersPerChunk, and long
// enough for kWorkPerChunk units of work, so that a small copy runs as one chunk on the calling
// thread instead of waking the pool. They depend on the sizes alone.
constexpr std::size_t kFewestMarkersPerChunk = 256;
constexpr std::size_t kWorkPerChunk = std::size_t{1} << 18;
// A value read out of a column-major z is a cache line of its own, fetched at the latency of
// memory rather than streamed: it costs about as long as 64 values read in a row. So a single row
// of 20000 markers is split over a few workers.
constexpr std::size_t kScatteredReadCost = 64;
// How many markers ahead the gather asks for its values: the reads of one marker do not depend on
// those of the last, so several lines are fetched at once while the values at hand are stored.
constexpr std::size_t kMarkersAhead = 16;

std::size_t markers_per_chunk(std::size_t work_per_marker) {
  const std::size_t for_work = kWorkPerChunk / std::max<std::size_t>(work_per_marker, 1);
  return std::max(for_work, kFewestMarkersPerChunk);
}

const double* address_in(const GenotypeView& z, std::size_t i, std::size_t k) {
  return z.data + static_cast<std::ptrdiff_t>(i) * z.row_stride +
         static_cast<std::ptrdiff_t>(k) * z.col_stride;
}

}  // namespace

void reserve_slots(GenotypeRowPanels& rows, std::size_t slots) {
  if (slots <= rows.slots) return;
  rows.slots = panels_for(slots) * kPanelLanes;
  rows.values.resize(rows.slots * rows.length);
}

void gather_rows(GenotypeRowPanels& rows, const GenotypeView& z,
                 const std::vector<RowCopy>& copies) {
  const std::size_t m = rows.length;
  if (copies.empty() || m == 0) return;
  parallel::for_each_chunk(
      m, markers_per_chunk(copies.size() * kScatteredReadCost),
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
          if (k + kMarkersAhead < end) {
            for (const RowCopy& copy : copies) {
              __builtin_prefetch(address_in(z, copy.candidate, k + kMarkersAhead));
            }
          }
          for (const RowCopy& copy : copies) {
            const double value = *address_in(z, copy.candidate, k);
            copy.contiguous[k] = value;
            rows.values[offset_of(rows, copy.slot, k)] = value;
          }
        }
      });
}

void copy_row(const GenotypeRowPanels& rows, std::size_t slot, double* out) {
  for (std::size_t k = 0; k < rows.length; ++k) out[k] = rows.values[offset_of(rows, slot, k)];
}

}  // namespace tarn::support_first::detail
