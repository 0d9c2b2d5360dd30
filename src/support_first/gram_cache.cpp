// G restricted to the support, kept from pass to pass.
#include <algorithm>
#include <string>

#include "tarn/internal_failure.hpp"
#include "tarn/support_first.hpp"

namespace tarn::support_first {
namespace {

bool extends(const std::vector<std::size_t>& support, const std::vector<std::size_t>& members) {
  return support.size() >= members.size() &&
         std::equal(members.begin(), members.end(), support.begin());
}

}  // namespace

GramCache::GramCache() : block_(0, 0) {}

void GramCache::sync(const packed::Kinship& kinship, const std::vector<std::size_t>& support,
                     double ridge) {
  // A block that cannot be allocated is an internal failure wherever the cache is used.
  translating_allocation_failures("Gram cache", [&] {
    if (!extends(support, members_)) {
      members_.clear();
      z_rows_.clear();
      block_ = Matrix(0, 0);
    }
    for (std::size_t position = members_.size(); position < support.size(); ++position) {
      const std::size_t idx = support[position];
      const Eigen::Index p = static_cast<Eigen::Index>(members_.size());
      Matrix grown = Matrix::Zero(p + 1, p + 1);
      grown.topLeftCorner(p, p) = block_;

      const std::optional<packed::DenseGenotypes> dense = kinship.dense_z();
      if (dense) {
        const GenotypeView& z = dense->z;
        const std::size_t m = z.cols;
        if (z_rows_.size() != members_.size() * m) {
          fail_internal("Gram cache holds " + std::to_string(z_rows_.size()) +
                        " genotype values for " + std::to_string(members_.size()) +
                        " members of " + std::to_string(m) + " markers");
        }
        if (m > 0 && idx >= z.rows) {
          fail_internal("Gram cache: candidate index " + std::to_string(idx) +
                        " out of range for " + std::to_string(z.rows) + " rows");
        }
        // Each member's row is strided in a column-major Z; copying it once makes every later
        // dot product read contiguous memory.
        const std::size_t offset = z_rows_.size();
        z_rows_.resize(offset + m);
        double* const row = z_rows_.data() + offset;
        for (std::size_t k = 0; k < m; ++k) row[k] = z.at(idx, k);
        const double inv_s = 1.0 / dense->s;
        for (Eigen::Index i = 0; i < p; ++i) {
          const double* const other = z_rows_.data() + static_cast<std::size_t>(i) * m;
          double sum = -0.0;
          for (std::size_t k = 0; k < m; ++k) sum += other[k] * row[k];
          const double entry = sum * inv_s;
          grown(i, p) = entry;
          grown(p, i) = entry;
        }
        double square = -0.0;
        for (std::size_t k = 0; k < m; ++k) square += row[k] * row[k];
        grown(p, p) = inv_s * square + ridge;
      } else {
        for (Eigen::Index i = 0; i < p; ++i) {
          const double entry = kinship.gram(members_[static_cast<std::size_t>(i)], idx, ridge);
          grown(i, p) = entry;
          grown(p, i) = entry;
        }
        grown(p, p) = kinship.gram(idx, idx, ridge);
      }
      block_ = std::move(grown);
      members_.push_back(idx);
    }
  });
}

}  // namespace tarn::support_first
