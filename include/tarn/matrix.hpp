// The genotype view and the Eigen types the core library works with. Every file of the core
// takes its matrix and vector types from here, so that storage orders and strides are decided
// in one place.
#pragma once

#include <Eigen/Core>
#include <cstddef>

namespace tarn {

// Owned dense matrices. Column-major is Eigen's default and what the solver's genotype copy
// uses; row-major is the genotype byte layout of the Python boundary.
using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vector = Eigen::Matrix<double, Eigen::Dynamic, 1>;

// Read-only maps over borrowed storage.
using ConstColumnMajorMap = Eigen::Map<const Matrix, Eigen::Unaligned, Eigen::OuterStride<>>;
using ConstRowMajorMap = Eigen::Map<const RowMajorMatrix, Eigen::Unaligned, Eigen::OuterStride<>>;
using ConstStridedMap =
    Eigen::Map<const Matrix, Eigen::Unaligned, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;
using ConstVectorMap = Eigen::Map<const Vector>;

// A borrowed, read-only view of an n x m genotype matrix: row i is candidate i, column k is
// marker k. Entry (i, k) lies at element i * row_stride + k * col_stride of `data`. Strides are
// counted in elements and may be anything; the solver entry points receive row_stride 1 and a
// column stride of at least `rows`. The view owns nothing.
//
// A view of entries is built with all five fields: no layout is a safe guess (a column stride
// left at 0 would alias every column to the first), so there is no shorter constructor. A
// default-built view is the empty one, 0 x 0 without storage, through which nothing is read.
struct GenotypeView {
  const double* data;
  std::size_t rows;
  std::size_t cols;
  std::ptrdiff_t row_stride;
  std::ptrdiff_t col_stride;

  GenotypeView() : GenotypeView(nullptr, 0, 0, 1, 0) {}
  GenotypeView(const double* data, std::size_t rows, std::size_t cols, std::ptrdiff_t row_stride,
               std::ptrdiff_t col_stride)
      : data(data), rows(rows), cols(cols), row_stride(row_stride), col_stride(col_stride) {}

  double at(std::size_t i, std::size_t k) const {
    return data[static_cast<std::ptrdiff_t>(i) * row_stride +
                static_cast<std::ptrdiff_t>(k) * col_stride];
  }
};

// The column-major view of an owned column-major matrix (row stride 1, column stride as the
// matrix stores it).
inline GenotypeView view_of(const Matrix& z) {
  return GenotypeView{z.data(), static_cast<std::size_t>(z.rows()),
                      static_cast<std::size_t>(z.cols()), 1,
                      static_cast<std::ptrdiff_t>(z.outerStride())};
}

// The row-major view of an owned row-major matrix.
inline GenotypeView view_of(const RowMajorMatrix& z) {
  return GenotypeView{z.data(), static_cast<std::size_t>(z.rows()),
                      static_cast<std::size_t>(z.cols()),
                      static_cast<std::ptrdiff_t>(z.outerStride()), 1};
}

}  // namespace tarn
