// The bodies of the four solver functions: length checks, the copy of the genotype bytes into
// an owned matrix, the core call with the interpreter lock released, and the result dict.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>

#include "arguments.hpp"
#include "tarn/matrix.hpp"

namespace _tarn {

// The owned copy of the genotype bytes: n x m, column by column, and the read-only view of it
// that the core is handed.
class GenotypeCopy {
 public:
  GenotypeCopy(std::uint64_t n, std::uint64_t m, tarn::Matrix matrix)
      : n_(n), m_(m), matrix_(std::move(matrix)) {}

  tarn::GenotypeView view() const;

 private:
  std::uint64_t n_;
  std::uint64_t m_;
  tarn::Matrix matrix_;  // left empty when n or m is 0
};

// Checks that n*m*8 neither overflows nor differs from the length of z, then copies z (row-major
// doubles, native byte order) into the matrix. Returns nothing with a ValueError set when a check
// fails; a matrix that cannot be allocated is an internal failure (thrown).
std::optional<GenotypeCopy> mat_from_bytes(const ByteView& z, std::uint64_t n, std::uint64_t m);

// The whole call of one solver function after its arguments have converted: a new result dict,
// or NULL with an exception set.
PyObject* run_solver(SolverVariant variant, SolverArguments& arguments);

}  // namespace _tarn
