// G v and single entries of G from a dense genotype view, without forming G.
#include <string>

#include "tarn/internal_failure.hpp"
#include "tarn/parallel.hpp"
#include "tarn/support_first.hpp"

namespace tarn::support_first {
namespace {

// Chunk lengths of the products. They depend on nothing but the problem's sizes, so every
// output entry is computed by the same call whatever the number of workers. A chunk holds at
// least kWorkPerChunk multiply-adds: waking the pool for less costs more than it saves, and a
// small problem then runs as one chunk on the calling thread.
constexpr std::size_t kMarkersPerChunk = 256;
constexpr std::size_t kCandidatesPerChunk = 1024;
constexpr std::size_t kWorkPerChunk = std::size_t{1} << 18;

std::size_t chunk_length(std::size_t minimum, std::size_t work_per_item) {
  const std::size_t for_work = kWorkPerChunk / (work_per_item > 0 ? work_per_item : 1);
  return for_work > minimum ? for_work : minimum;
}

Eigen::Index as_index(std::size_t value) { return static_cast<Eigen::Index>(value); }

// W = Z^T V and Y = Z W for one concrete map type of the view.
template <class ZMap>
void transposed_product(const ZMap& z, const Vector& v, Vector& w) {
  parallel::for_each_chunk(static_cast<std::size_t>(z.cols()),
                           chunk_length(kMarkersPerChunk, static_cast<std::size_t>(z.rows())),
                           [&](std::size_t begin, std::size_t end) {
                             const Eigen::Index len = as_index(end - begin);
                             w.segment(as_index(begin), len).noalias() =
                                 z.middleCols(as_index(begin), len).transpose() * v;
                           });
}

template <class ZMap>
void product(const ZMap& z, const Vector& w, Vector& y) {
  parallel::for_each_chunk(static_cast<std::size_t>(z.rows()),
                           chunk_length(kCandidatesPerChunk, static_cast<std::size_t>(z.cols())),
                           [&](std::size_t begin, std::size_t end) {
                             const Eigen::Index len = as_index(end - begin);
                             y.segment(as_index(begin), len).noalias() =
                                 z.middleRows(as_index(begin), len) * w;
                           });
}

// Calls body(map) with the cheapest Eigen map that describes the view's strides.
template <class Body>
void with_map(const GenotypeView& z, Body&& body) {
  const Eigen::Index rows = as_index(z.rows), cols = as_index(z.cols);
  if (z.row_stride == 1) {
    body(ConstColumnMajorMap(z.data, rows, cols, Eigen::OuterStride<>(z.col_stride)));
  } else if (z.col_stride == 1) {
    body(ConstRowMajorMap(z.data, rows, cols, Eigen::OuterStride<>(z.row_stride)));
  } else {
    body(ConstStridedMap(z.data, rows, cols,
                         Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(z.col_stride,
                                                                       z.row_stride)));
  }
}

std::vector<double> g_matvec_unchecked(const GenotypeView& z, double s,
                                       const std::vector<double>& v, double ridge) {
  const std::size_t n = z.rows;
  const std::size_t m = z.cols;
  const double inv_s = 1.0 / s;

  if (v.size() < n) {
    fail_internal("g_matvec: vector of length " + std::to_string(v.size()) + " for " +
                  std::to_string(n) + " candidates");
  }
  // -0.0 == 0.0, so a negative zero is not listed; NaN != 0.0, so a NaN is.
  std::vector<std::size_t> nonzero;
  for (std::size_t i = 0; i < n; ++i) {
    if (v[i] != 0.0) nonzero.push_back(i);
  }

  Vector w(as_index(m));
  if (4 * nonzero.size() > n) {
    Vector dense_v(as_index(n));
    for (std::size_t i = 0; i < n; ++i) dense_v[as_index(i)] = v[i];
    with_map(z, [&](const auto& map) { transposed_product(map, dense_v, w); });
  } else {
    // The sparse sums run over the listed candidates in ascending order from +0.0: an exact
    // sequence, the same for every number of workers.
    const std::size_t chunk = chunk_length(kMarkersPerChunk, nonzero.size());
    parallel::for_each_chunk(m, chunk, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        double sum = +0.0;
        for (std::size_t i : nonzero) sum += v[i] * z.at(i, k);
        w[as_index(k)] = sum;
      }
    });
  }

  Vector y(as_index(n));
  if (m == 0) {
    y.setZero();
  } else {
    with_map(z, [&](const auto& map) { product(map, w, y); });
  }

  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = y[as_index(i)] * inv_s + v[i] * ridge;
  return out;
}

}  // namespace

std::vector<double> g_matvec(const GenotypeView& z, double s, const std::vector<double>& v,
                             double ridge) {
  // Reached through the Kinship interface as well as from the solvers, so it reports a matrix
  // it cannot allocate as an internal failure itself.
  return translating_allocation_failures("G v",
                                         [&] { return g_matvec_unchecked(z, s, v, ridge); });
}

double DenseZ::gram(std::size_t i, std::size_t j, double ridge) const {
  const std::size_t m = z_.cols;
  if (m > 0 && (i >= z_.rows || j >= z_.rows)) {
    fail_internal("gram: candidate index (" + std::to_string(i) + ", " + std::to_string(j) +
                  ") out of range for " + std::to_string(z_.rows) + " rows");
  }
  double sum = -0.0;
  for (std::size_t k = 0; k < m; ++k) sum += z_.at(i, k) * z_.at(j, k);
  // A division here, unlike the multiplication by 1/s of the products and the cache.
  return sum / s_ + (i == j ? ridge : +0.0);
}

}  // namespace tarn::support_first
