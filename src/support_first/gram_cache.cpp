// G restricted to the support, kept from pass to pass: the sync on both routes, the new entries
// of the dense route worked out batch by batch, and the block put together from what stands and
// what was computed.
#include <algorithm>
#include <string>
#include <utility>

#include "support_first/gram_reuse.hpp"
#include "support_first/ordered_arithmetic.hpp"
#include "support_first/panel_dots.hpp"
#include "support_first/row_panels.hpp"
#include "tarn/internal_failure.hpp"
#include "tarn/support_first.hpp"

namespace tarn::support_first {
namespace {

using detail::kept;
using detail::kNoSource;
using detail::kPanelLanes;

// Later rows whose dot products are worked out together: their contiguous copies are what the
// sync needs beside the panels, m doubles each.
constexpr std::size_t kLaterRowsPerBatch = 8;

void fail_missing_rows(std::size_t values_held, std::size_t members, std::size_t m) {
  fail_internal("Gram cache holds " + std::to_string(values_held) + " genotype values for " +
                std::to_string(members) + " members of " + std::to_string(m) + " markers");
}

}  // namespace

GramCache::GramCache() : block_(0, 0) {}

void GramCache::clear() {
  members_.clear();
  slots_.clear();
  scaled_squares_.clear();
  block_ = Matrix(0, 0);
}

std::vector<double> GramCache::z_rows() const {
  const std::size_t m = rows_.length;
  std::vector<double> rows(slots_.size() * m);
  for (std::size_t position = 0; position < slots_.size(); ++position) {
    detail::copy_row(rows_, slots_[position], rows.data() + position * m);
  }
  return rows;
}

void GramCache::sync(const packed::Kinship& kinship, const std::vector<std::size_t>& support,
                     double ridge) {
  // A block that cannot be allocated is an internal failure wherever the cache is used.
  translating_allocation_failures("Gram cache", [&] {
    if (support == members_) return;
    try {
      update(kinship, support, ridge);
    } catch (...) {
      clear();  // no half-updated state outlives a failure
      throw;
    }
  });
}

void GramCache::update(const packed::Kinship& kinship, const std::vector<std::size_t>& support,
                       double ridge) {
  // Entries can outlive a change of support only where every member's row is held: on the gram
  // route nothing is held, and the support is rebuilt from empty.
  if (!detail::extends(support, members_) && slots_.size() != members_.size()) clear();
  const bool extension = detail::extends(support, members_);
  const std::vector<std::size_t> source = detail::sources_of(support, members_);
  const std::vector<bool> computes = detail::positions_to_compute(source);
  if (std::find(computes.begin(), computes.end(), true) == computes.end()) {
    // Members only dropped or kept: nothing to compute and nothing to ask the Kinship.
    std::vector<std::size_t> slots = detail::slots_for(source, slots_);
    assemble(support, source, extension, ridge, 0.0, Matrix(0, 0),
             std::vector<std::size_t>(support.size(), kNoSource), slots);
    slots_ = std::move(slots);
  } else if (const std::optional<packed::DenseGenotypes> dense = kinship.dense_z()) {
    sync_dense(*dense, support, source, computes, extension, ridge);
  } else {
    // The gram route; or a Kinship that stopped offering its matrix, which breaks its contract
    // and gets the rebuild it would have had on that route.
    if (!extension) clear();
    grow_through_gram(kinship, support, ridge);
  }
}

void GramCache::sync_dense(const packed::DenseGenotypes& dense,
                           const std::vector<std::size_t>& support,
                           const std::vector<std::size_t>& source,
                           const std::vector<bool>& computes, bool extension, double ridge) {
  const GenotypeView& z = dense.z;
  const std::size_t m = z.cols;
  if (slots_.size() != members_.size() || (!members_.empty() && rows_.length != m)) {
    fail_missing_rows(slots_.size() * rows_.length, members_.size(), m);
  }
  if (m > 0) {
    for (std::size_t position = 0; position < support.size(); ++position) {
      if (source[position] == kNoSource && support[position] >= z.rows) {
        fail_internal("Gram cache: candidate index " + std::to_string(support[position]) +
                      " out of range for " + std::to_string(z.rows) + " rows");
      }
    }
  }
  if (rows_.length != m) rows_ = GenotypeRowPanels{{}, m, 0};  // no member holds a row yet
  const std::vector<std::size_t> slots = detail::slots_for(source, slots_);
  detail::reserve_slots(rows_, *std::max_element(slots.begin(), slots.end()) + 1);

  // Positions with entries to compute, each with its column of dot products: column c holds
  // the sums of later_positions[c] with every slot of the panels it needed.
  std::vector<std::size_t> later_positions;
  std::vector<std::size_t> sums_column(support.size(), kNoSource);
  for (std::size_t b = 0; b < support.size(); ++b) {
    if (!computes[b]) continue;
    sums_column[b] = later_positions.size();
    later_positions.push_back(b);
  }
  Matrix sums(static_cast<Eigen::Index>(rows_.slots),
              static_cast<Eigen::Index>(later_positions.size()));

  // Batches in support order: a later row's new earlier partners were gathered in an earlier
  // batch or in its own, before its dot products run.
  std::vector<double> later_rows(std::min(kLaterRowsPerBatch, later_positions.size()) * m);
  for (std::size_t first = 0; first < later_positions.size(); first += kLaterRowsPerBatch) {
    const std::size_t last = std::min(first + kLaterRowsPerBatch, later_positions.size());
    std::vector<detail::RowCopy> copies;
    for (std::size_t c = first; c < last; ++c) {
      const std::size_t b = later_positions[c];
      double* const row = later_rows.data() + (c - first) * m;
      if (source[b] == kNoSource) {
        copies.push_back({slots[b], support[b], row});
      } else {
        detail::copy_row(rows_, slots[b], row);
      }
    }
    detail::gather_rows(rows_, z, copies);

    std::vector<detail::DotJob> jobs;
    for (std::size_t c = first; c < last; ++c) {
      const std::size_t b = later_positions[c];
      // The panels holding a partner of b; a new b needs every earlier member and itself.
      std::vector<std::size_t> panels;
      for (std::size_t a = 0; a <= b; ++a) {
        const bool needed = a == b ? source[b] == kNoSource : !kept(source, a, b);
        if (needed) panels.push_back(slots[a] / kPanelLanes);
      }
      std::sort(panels.begin(), panels.end());
      panels.erase(std::unique(panels.begin(), panels.end()), panels.end());
      const double* const row = later_rows.data() + (c - first) * m;
      double* const column = sums.col(static_cast<Eigen::Index>(c)).data();
      for (std::size_t i = 0; i < panels.size(); i += 2) {
        const std::size_t second = i + 1 < panels.size() ? panels[i + 1] : detail::kNoPanel;
        jobs.push_back({row, panels[i], second, column});
      }
    }
    detail::run_dot_jobs(rows_, jobs);
  }

  assemble(support, source, extension, ridge, 1.0 / dense.s, sums, sums_column, slots);
  slots_ = slots;
}

void GramCache::assemble(const std::vector<std::size_t>& support,
                         const std::vector<std::size_t>& source, bool extension, double ridge,
                         double inv_s, const Matrix& sums,
                         const std::vector<std::size_t>& sums_column,
                         const std::vector<std::size_t>& slots) {
  const std::size_t p = support.size();
  const Eigen::Index size = static_cast<Eigen::Index>(p);
  Matrix next(size, size);
  std::vector<double> scaled_squares(p);
  // An extension keeps the cached block as it is, its diagonal with the ridge it was made with.
  const std::size_t unchanged = extension ? members_.size() : 0;
  const Eigen::Index corner = static_cast<Eigen::Index>(unchanged);
  next.topLeftCorner(corner, corner) = block_.topLeftCorner(corner, corner);
  std::copy_n(scaled_squares_.begin(), unchanged, scaled_squares.begin());
  // The order of the two operands of each product and sum is the one the entries have always
  // been computed with, so that even the payload of a NaN entry is the same: the sum times 1/s
  // off the diagonal; on it, the sum of squares times 1/s, then plus the ridge.
  for (std::size_t b = unchanged; b < p; ++b) {
    const Eigen::Index column = static_cast<Eigen::Index>(b);
    const Eigen::Index sums_at = static_cast<Eigen::Index>(sums_column[b]);
    for (std::size_t a = 0; a < b; ++a) {
      const Eigen::Index row = static_cast<Eigen::Index>(a);
      const double entry =
          kept(source, a, b)
              ? block_(static_cast<Eigen::Index>(source[a]), static_cast<Eigen::Index>(source[b]))
              : detail::ordered_times(sums(static_cast<Eigen::Index>(slots[a]), sums_at), inv_s);
      next(row, column) = entry;
      next(column, row) = entry;
    }
    if (source[b] == kNoSource) {
      scaled_squares[b] =
          detail::ordered_times(sums(static_cast<Eigen::Index>(slots[b]), sums_at), inv_s);
    } else {
      scaled_squares[b] = scaled_squares_[source[b]];
    }
    // Anything but an extension gives every diagonal this call's ridge, as a rebuild would.
    next(column, column) = detail::ordered_plus(scaled_squares[b], ridge);
  }
  members_ = support;
  scaled_squares_ = std::move(scaled_squares);
  block_ = std::move(next);
}

void GramCache::grow_through_gram(const packed::Kinship& kinship,
                                  const std::vector<std::size_t>& support, double ridge) {
  // The caller's dense_z call, which answered nothing, stands for the first growth step's.
  const std::size_t first = members_.size();
  for (std::size_t position = first; position < support.size(); ++position) {
    if (position > first) {
      if (const std::optional<packed::DenseGenotypes> dense = kinship.dense_z()) {
        fail_missing_rows(slots_.size() * rows_.length, members_.size(), dense->z.cols);
      }
    }
    const std::size_t idx = support[position];
    const Eigen::Index p = static_cast<Eigen::Index>(members_.size());
    Matrix grown = Matrix::Zero(p + 1, p + 1);
    grown.topLeftCorner(p, p) = block_;
    for (Eigen::Index i = 0; i < p; ++i) {
      const double entry = kinship.gram(members_[static_cast<std::size_t>(i)], idx, ridge);
      grown(i, p) = entry;
      grown(p, i) = entry;
    }
    grown(p, p) = kinship.gram(idx, idx, ridge);
    block_ = std::move(grown);
    members_.push_back(idx);
  }
}

}  // namespace tarn::support_first
