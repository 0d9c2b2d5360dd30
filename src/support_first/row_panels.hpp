// Where the Gram cache keeps its members' genotype rows, and how they get there.
//
// The rows sit in slots grouped into panels of kPanelLanes (GenotypeRowPanels in
// support_first.hpp): the values of one marker for a panel's slots are adjacent, one cache line.
// A new member's dot products with every other member then read the panels front to back, and
// the kPanelLanes sums of a panel are independent lanes of vector registers, each adding its
// terms one at a time in marker order. A row stays in its slot while its member stays, so a
// support that loses members moves nothing.
#pragma once

#include <cstddef>
#include <vector>

#include "tarn/matrix.hpp"
#include "tarn/support_first.hpp"

namespace tarn::support_first::detail {

inline constexpr std::size_t kPanelLanes = 8;

inline std::size_t panels_for(std::size_t rows) {
  return (rows + kPanelLanes - 1) / kPanelLanes;
}

// Panel `index`: length * kPanelLanes doubles, marker by marker.
inline const double* panel_at(const GenotypeRowPanels& rows, std::size_t index) {
  return rows.values.data() + index * rows.length * kPanelLanes;
}

// Where marker k of the row in slot `slot` lies in rows.values.
inline std::size_t offset_of(const GenotypeRowPanels& rows, std::size_t slot, std::size_t k) {
  return (slot / kPanelLanes * rows.length + k) * kPanelLanes + slot % kPanelLanes;
}

// Grows the storage to at least `slots` slots (whole panels), keeping every row held.
void reserve_slots(GenotypeRowPanels& rows, std::size_t slots);

// A row to copy out of the genotype matrix: candidate `candidate` into slot `slot`, and into
// `contiguous[0 .. m)` as well.
struct RowCopy {
  std::size_t slot;
  std::size_t candidate;
  double* contiguous;
};

// Copies the rows of `copies` out of z, in one pass over z's columns for all of them, spread
// over the workers by runs of markers whose length depends on the sizes alone. Every candidate
// must be a row of z and `rows.length` must be z.cols.
void gather_rows(GenotypeRowPanels& rows, const GenotypeView& z,
                 const std::vector<RowCopy>& copies);

// Copies the row in `slot` into out[0 .. length).
void copy_row(const GenotypeRowPanels& rows, std::size_t slot, double* out);

}  // namespace tarn::support_first::detail
