// G v and single entries of G from a dense genotype view, without forming G.
#include <algorithm>
#include <string>
#include <type_traits>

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

// Candidates per chunk of Y = Z W, for n candidates and m markers. A long chunk reads long runs
// of every column, which the hardware prefetches well; but a problem cut into few chunks leaves
// most workers idle while the last ones finish (1000 candidates in chunks of 1024 would run on
// one thread). So aim for kProductChunks chunks, no shorter than kFewestCandidatesPerChunk,
// with a power-of-two length up to kCandidatesPerChunk.
//
// A chunk of a single candidate sends that candidate through Eigen's inner-product path, which
// sums in another order than its matrix-vector kernel. Every length picked here divides
// kCandidatesPerChunk, and one that would leave the last candidate alone is doubled, so a lone
// last candidate occurs exactly when it does with kCandidatesPerChunk: Y has the same bits
// whichever length is picked.
constexpr std::size_t kProductChunks = 32;
constexpr std::size_t kFewestCandidatesPerChunk = 128;

std::size_t candidates_per_chunk(std::size_t n, std::size_t m) {
  const std::size_t longest = chunk_length(kCandidatesPerChunk, m);
  if (longest > kCandidatesPerChunk) return longest;  // so few markers that work per chunk rules
  const std::size_t for_balance = (n + kProductChunks - 1) / kProductChunks;
  const std::size_t for_work = chunk_length(kFewestCandidatesPerChunk, m);
  std::size_t length = kFewestCandidatesPerChunk;
  while (length < kCandidatesPerChunk && (length < for_balance || length < for_work)) length *= 2;
  while (length < kCandidatesPerChunk && n % length == 1) length *= 2;
  return length;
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

// How far ahead the sparse sums prefetch, in markers.
constexpr std::size_t kSparseMarkersAhead = 4;
// A sparse sum reads one entry per cache line it touches, so each of its multiply-adds costs
// the memory traffic of a line's worth (8 doubles) of a streaming product; its chunks are sized
// for that work, not for the multiply-adds alone.
constexpr std::size_t kEntriesPerScatteredRead = 8;

// Rows of Y handled together by prefetching_product, and how many column blocks ahead it
// prefetches.
constexpr std::size_t kRowsPerStep = 16;
constexpr std::size_t kBlocksAhead = 2;

// y[begin, end) = Z[begin:end, :] w for a column-major Z (row stride 1, column stride `stride`),
// every row summed exactly as Eigen's column-major matrix-vector kernel sums it: over blocks of
// columns (all of them when there are fewer than 128; else 16, or 4 once a column spans 32000
// bytes), each block's partial sum started at +0.0, and the partial sums added in column order
// to the row's total, itself started at +0.0, each product rounded before its sum. So the bits
// are the library product's wherever Eigen does not fuse its multiply-adds (x86-64 without FMA,
// as the library ships); either way they depend on the sizes alone.
//
// What it adds is a prefetch of the rows it works on in the columns kBlocksAhead blocks ahead.
// A chunk reads only a short run of each column before moving to the next, too short for the
// hardware to prefetch, and on a panel larger than the caches the library product spends most
// of its time waiting for memory.
void prefetching_product(const double* z, std::size_t stride, std::size_t m, const double* w,
                         std::size_t begin, std::size_t end, double* y) {
  constexpr std::size_t kFewColumns = 128;
  constexpr std::size_t kWideColumnBytes = 32000;
  const std::size_t block =
      m < kFewColumns ? m : (stride * sizeof(double) < kWideColumnBytes ? 16 : 4);
  for (std::size_t i = begin; i < end; ++i) y[i] = 0.0;
  for (std::size_t j2 = 0; j2 < m; j2 += block) {
    const std::size_t j_end = std::min(j2 + block, m);
    const std::size_t ahead = j2 + kBlocksAhead * block;
    const std::size_t ahead_end = std::min(ahead + block, m);
    for (std::size_t i0 = begin; i0 < end; i0 += kRowsPerStep) {
      const std::size_t rows = std::min(kRowsPerStep, end - i0);
      for (std::size_t j = ahead; j < ahead_end; ++j) {
        // The run of `rows` doubles spans at most three cache lines: touch its two ends and
        // its middle.
        const double* const next = z + j * stride + i0;
        __builtin_prefetch(next);
        __builtin_prefetch(next + rows / 2);
        __builtin_prefetch(next + rows - 1);
      }
      double partial[kRowsPerStep] = {};
      for (std::size_t j = j2; j < j_end; ++j) {
        const double* const column = z + j * stride + i0;
        const double factor = w[j];
        for (std::size_t t = 0; t < rows; ++t) partial[t] = column[t] * factor + partial[t];
      }
      for (std::size_t t = 0; t < rows; ++t) y[i0 + t] = partial[t] + y[i0 + t];
    }
  }
}

// Views smaller than this may sit in the last-level cache, where nothing waits for memory and
// Eigen's own kernel is the faster one.
constexpr std::size_t kPrefetchedBytes = std::size_t{256} << 20;

template <class ZMap>
void product(const ZMap& z, const Vector& w, Vector& y) {
  const std::size_t n = static_cast<std::size_t>(z.rows());
  const std::size_t m = static_cast<std::size_t>(z.cols());
  const bool prefetched = n * m >= kPrefetchedBytes / sizeof(double);
  parallel::for_each_chunk(
      n, candidates_per_chunk(n, m), [&](std::size_t begin, std::size_t end) {
        // A single row goes to Eigen's inner-product path, which sums in its own order; only
        // the matrix-vector kernel is reproduced here.
        if constexpr (std::is_same_v<ZMap, ConstColumnMajorMap>) {
          if (prefetched && end - begin > 1) {
            prefetching_product(z.data(), static_cast<std::size_t>(z.outerStride()), m, w.data(),
                                begin, end, y.data());
            return;
          }
        }
        const Eigen::Index len = as_index(end - begin);
        y.segment(as_index(begin), len).noalias() = z.middleRows(as_index(begin), len) * w;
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
    // sequence, the same for every number of workers. Their entries of Z are scattered, one
    // cache line each, so the entries kSparseMarkersAhead markers on are asked for early.
    const std::size_t chunk =
        chunk_length(kMarkersPerChunk, nonzero.size() * kEntriesPerScatteredRead);
    parallel::for_each_chunk(m, chunk, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        // With no non-zeros there is nothing to fetch, and the view may have no storage at all
        // (n = 0), where even forming the address would be undefined.
        if (!nonzero.empty() && k + kSparseMarkersAhead < end) {
          const double* const column =
              z.data + static_cast<std::ptrdiff_t>(k + kSparseMarkersAhead) * z.col_stride;
          for (std::size_t i : nonzero) {
            __builtin_prefetch(column + static_cast<std::ptrdiff_t>(i) * z.row_stride);
          }
        }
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
