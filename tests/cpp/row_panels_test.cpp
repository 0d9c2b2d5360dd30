// The Gram cache's row storage: rows copied out of a genotype view of any strides, and storage
// that grows without losing the rows it holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support_first/row_panels.hpp"
#include "tarn/parallel.hpp"
#include "test_instances.hpp"

namespace {

namespace detail = tarn::support_first::detail;
using tarn::support_first::GenotypeRowPanels;

using tarn::testing::bits;

// Restores the default worker count however the test ends.
struct WorkerCountGuard {
  ~WorkerCountGuard() { tarn::parallel::set_worker_count(0); }
};

// Growing the storage appends whole panels: every row keeps its slot and its bits.
TEST(ReserveSlots, GrowsInWholePanelsKeepingTheRows) {
  GenotypeRowPanels rows;
  rows.length = 37;
  detail::reserve_slots(rows, 5);
  EXPECT_EQ(rows.slots, detail::kPanelLanes);
  EXPECT_EQ(rows.values.size(), detail::kPanelLanes * 37);
  for (std::size_t slot = 0; slot < 5; ++slot) {
    for (std::size_t k = 0; k < rows.length; ++k) {
      rows.values[detail::offset_of(rows, slot, k)] = static_cast<double>(slot * 1000 + k);
    }
  }
  detail::reserve_slots(rows, 30);
  EXPECT_EQ(rows.slots, 4 * detail::kPanelLanes);
  detail::reserve_slots(rows, 3);  // never shrinks
  EXPECT_EQ(rows.slots, 4 * detail::kPanelLanes);
  for (std::size_t slot = 0; slot < 5; ++slot) {
    std::vector<double> row(rows.length);
    detail::copy_row(rows, slot, row.data());
    for (std::size_t k = 0; k < rows.length; ++k) {
      ASSERT_EQ(row[k], static_cast<double>(slot * 1000 + k)) << slot << ", " << k;
    }
  }
}

// Rows copied out of the same matrix seen column by column, row by row and with both strides
// larger than one land in the panels and in their contiguous copies alike.
TEST(GatherRows, CopiesTheRowsOfAnyView) {
  const WorkerCountGuard guard;
  const std::size_t n = 11, m = 3000;
  const tarn::testing::Instance instance = tarn::testing::random_instance(n, m, 5);
  const tarn::RowMajorMatrix row_major = instance.z;
  // Every entry of Z at element 2 i + 3 n k: neither stride is one.
  std::vector<double> spread(3 * n * m + 2 * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < m; ++k) {
      spread[2 * i + 3 * n * k] =
          instance.z(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k));
    }
  }
  const tarn::GenotypeView views[] = {
      tarn::view_of(instance.z), tarn::view_of(row_major),
      tarn::GenotypeView{spread.data(), n, m, 2, static_cast<std::ptrdiff_t>(3 * n)}};
  const std::vector<std::size_t> candidates = {10, 0, 7, 7, 3};
  for (const int workers : {1, 4}) {
    tarn::parallel::set_worker_count(workers);
    for (const tarn::GenotypeView& view : views) {
      GenotypeRowPanels rows;
      rows.length = m;
      detail::reserve_slots(rows, 12);
      std::vector<double> contiguous(candidates.size() * m);
      std::vector<detail::RowCopy> copies;
      for (std::size_t j = 0; j < candidates.size(); ++j) {
        copies.push_back({2 * j + 1, candidates[j], contiguous.data() + j * m});
      }
      detail::gather_rows(rows, view, copies);
      for (std::size_t j = 0; j < candidates.size(); ++j) {
        std::vector<double> row(m);
        detail::copy_row(rows, 2 * j + 1, row.data());
        for (std::size_t k = 0; k < m; ++k) {
          const double expected =
              instance.z(static_cast<Eigen::Index>(candidates[j]), static_cast<Eigen::Index>(k));
          ASSERT_EQ(bits(row[k]), bits(expected)) << "copy " << j << ", marker " << k;
          ASSERT_EQ(bits(contiguous[j * m + k]), bits(expected)) << "copy " << j << ", marker " << k;
        }
      }
    }
  }
}

}  // namespace
