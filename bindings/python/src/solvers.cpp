#include "solvers.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <utility>

#include "interpreter_lock.hpp"
#include "result_dict.hpp"
#include "tarn/internal_failure.hpp"
#include "tarn/memory_advice.hpp"
#include "tarn/parallel.hpp"
#include "tarn/support_first.hpp"

namespace _tarn {
namespace {

namespace core = tarn::support_first;

// n*m*8 must fit in 64 bits, so n*m must stay below 2**61.
constexpr std::uint64_t kEntryLimit = std::uint64_t{1} << 61;
constexpr std::uint64_t kBytesPerEntry = sizeof(double);

// Square tiles keep both the row-major source and the column-major destination in cache while
// the bytes are transposed.
constexpr std::size_t kTile = 64;
// The copy is handed to the workers in bands of whole tiles of markers holding at least this
// many entries (2 MiB): each band's destination is one contiguous stretch of the matrix, so each
// worker faults in pages of its own, and a small matrix is copied on the calling thread alone.
constexpr std::size_t kEntriesPerBand = std::size_t{1} << 18;

// Copies the row-major genotype bytes into the column-major matrix `out` (column stride
// `stride`). Byte copies rather than double loads: the bytes object promises no alignment, and
// every bit pattern (NaN payloads, -0.0) must arrive unchanged. The bands run on the worker pool;
// a copy is the same whoever makes it.
void transpose_bytes(const char* bytes, std::size_t rows, std::size_t cols, double* out,
                     std::size_t stride) {
  const std::size_t band = std::max<std::size_t>(1, kEntriesPerBand / (rows * kTile)) * kTile;
  tarn::parallel::for_each_chunk(cols, band, [&](std::size_t j0, std::size_t j1) {
    for (std::size_t i0 = 0; i0 < rows; i0 += kTile) {
      const std::size_t i1 = std::min(rows, i0 + kTile);
      for (std::size_t j = j0; j < j1; ++j) {
        double* const column = out + j * stride;
        const char* const source = bytes + j * kBytesPerEntry;
        for (std::size_t i = i0; i < i1; ++i) {
          std::memcpy(column + i, source + i * cols * kBytesPerEntry, kBytesPerEntry);
        }
      }
    }
  });
}

bool check_length(const char* name, std::size_t length, std::uint64_t n) {
  if (length == n) {
    return true;
  }
  PyErr_Format(PyExc_ValueError, "%s has length %zu, expected %llu", name, length,
               static_cast<unsigned long long>(n));
  return false;
}

core::SupportFirstOutcome call_core(SolverVariant variant, const tarn::GenotypeView& view,
                                    const SolverArguments& a) {
  switch (variant) {
    case SolverVariant::Plain:
      return core::solve(view, a.s, a.ridge, a.b, a.k, a.max_iter, a.tol);
    case SolverVariant::Capped:
      return core::solve_capped(view, a.s, a.ridge, a.b, a.caps, a.k, a.max_iter, a.tol);
    case SolverVariant::Sexed:
      return core::solve_sexed(view, a.s, a.ridge, a.b, a.male, a.k, a.max_iter, a.tol);
    case SolverVariant::SexedCapped:
      return core::solve_sexed_capped(view, a.s, a.ridge, a.b, a.male, a.caps, a.k, a.max_iter,
                                      a.tol);
  }
  tarn::fail_internal("unknown solver variant");
}

}  // namespace

tarn::GenotypeView GenotypeCopy::view() const {
  if (n_ == 0 || m_ == 0) {
    // No storage: with n = 0 the column count may be anything up to 2**64 - 1, far past what a
    // matrix could describe, and the core reads no entry of an empty view.
    return tarn::GenotypeView{nullptr, static_cast<std::size_t>(n_), static_cast<std::size_t>(m_),
                              1, static_cast<std::ptrdiff_t>(n_)};
  }
  return tarn::view_of(matrix_);
}

std::optional<GenotypeCopy> mat_from_bytes(const ByteView& z, std::uint64_t n, std::uint64_t m) {
  std::uint64_t entries = 0;
  if (__builtin_mul_overflow(n, m, &entries) || entries >= kEntryLimit) {
    PyErr_SetString(PyExc_ValueError, "n*m*8 overflows");
    return std::nullopt;
  }
  const std::uint64_t expected = entries * kBytesPerEntry;
  if (z.size != expected) {
    PyErr_Format(PyExc_ValueError, "genotype buffer is %zu bytes, expected n*m*8 = %llu", z.size,
                 static_cast<unsigned long long>(expected));
    return std::nullopt;
  }
  if (entries == 0) {
    return GenotypeCopy(n, m, tarn::Matrix());
  }

  // The size test above bounds n and m by the length of an existing bytes object, so both fit
  // the matrix's index type.
  tarn::Matrix matrix = tarn::translating_allocation_failures("genotype matrix", [&] {
    return tarn::Matrix(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(m));
  });
  // Written for the first time just below: huge pages spare most of the page faults.
  tarn::advise_huge_pages(matrix.data(), static_cast<std::size_t>(expected));
  transpose_bytes(z.data, static_cast<std::size_t>(n), static_cast<std::size_t>(m), matrix.data(),
                  static_cast<std::size_t>(matrix.outerStride()));
  return GenotypeCopy(n, m, std::move(matrix));
}

PyObject* run_solver(SolverVariant variant, SolverArguments& arguments) {
  const bool sexed = variant == SolverVariant::Sexed || variant == SolverVariant::SexedCapped;
  const bool capped = variant == SolverVariant::Capped || variant == SolverVariant::SexedCapped;
  if (!check_length("b", arguments.b.size(), arguments.n) ||
      (sexed && !check_length("male", arguments.male.size(), arguments.n)) ||
      (capped && !check_length("caps", arguments.caps.size(), arguments.n))) {
    return nullptr;
  }
  const std::optional<GenotypeCopy> genotypes =
      mat_from_bytes(arguments.z, arguments.n, arguments.m);
  if (!genotypes) {
    return nullptr;
  }
  const tarn::GenotypeView view = genotypes->view();

  // The core touches only this call's copies, so other Python threads run meanwhile and the
  // caller's objects may change under it without effect.
  core::SupportFirstOutcome outcome;
  without_interpreter_lock([&] { outcome = call_core(variant, view, arguments); });
  return to_dict(std::move(outcome));
}

}  // namespace _tarn
