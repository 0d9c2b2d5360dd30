// TarnError: the core library's error value. A closed set of kinds, each with its own payload
// and one fixed English message. Only the PLINK reader builds one (the two genotype-file kinds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace tarn::error {

class TarnError {
 public:
  enum class Kind : std::uint8_t {
    CholeskyPivot,
    RidgeExhausted,
    SolverRejected,
    GenotypeIo,
    MalformedGenotype,
  };

  static TarnError cholesky_pivot(std::size_t pivot_index, double ridge);
  static TarnError ridge_exhausted(double largest_ridge);
  static TarnError solver_rejected(std::string detail);
  static TarnError genotype_io(std::string detail);
  static TarnError malformed_genotype(std::string detail);

  Kind kind() const { return kind_; }

  // The display text, exactly as the kind's template renders its payload.
  std::string message() const;

 private:
  TarnError(Kind kind, std::size_t index, double value, std::string detail)
      : kind_(kind), index_(index), value_(value), detail_(std::move(detail)) {}

  Kind kind_;
  std::size_t index_;
  double value_;
  std::string detail_;
};

}  // namespace tarn::error
