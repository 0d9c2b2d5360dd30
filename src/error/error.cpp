// Construction and display of TarnError. The templates are fixed texts: nothing is added
// around them (no kind name, no full stop, no line break).
#include <string>
#include <utility>

#include "error/exponent_notation.hpp"
#include "tarn/internal_failure.hpp"
#include "tarn/error.hpp"

namespace tarn::error {
namespace {

// The outside conic solver whose rejection the SolverRejected kind reports. Nothing in the
// system calls such a solver; the name only completes the kind's text.
constexpr const char* kConicSolverName = "Clarabel";

}  // namespace

TarnError TarnError::cholesky_pivot(std::size_t pivot_index, double ridge) {
  return TarnError(Kind::CholeskyPivot, pivot_index, ridge, std::string());
}

TarnError TarnError::ridge_exhausted(double largest_ridge) {
  return TarnError(Kind::RidgeExhausted, 0, largest_ridge, std::string());
}

TarnError TarnError::solver_rejected(std::string detail) {
  return TarnError(Kind::SolverRejected, 0, 0.0, std::move(detail));
}

TarnError TarnError::genotype_io(std::string detail) {
  return TarnError(Kind::GenotypeIo, 0, 0.0, std::move(detail));
}

TarnError TarnError::malformed_genotype(std::string detail) {
  return TarnError(Kind::MalformedGenotype, 0, 0.0, std::move(detail));
}

std::string TarnError::message() const {
  switch (kind_) {
    case Kind::CholeskyPivot:
      return "Cholesky non-positive pivot at index " + std::to_string(index_) + " with ridge " +
             exponent_notation(value_);
    case Kind::RidgeExhausted:
      return "ridge escalation exhausted (largest tried: " + exponent_notation(value_) + ")";
    case Kind::SolverRejected:
      return std::string(kConicSolverName) + " rejected problem data: " + detail_;
    case Kind::GenotypeIo:
      return "genotype file I/O error: " + detail_;
    case Kind::MalformedGenotype:
      return "malformed genotype file: " + detail_;
  }
  fail_internal("TarnError::message: kind out of range");
}

}  // namespace tarn::error
