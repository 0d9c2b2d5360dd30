// Kinship: how the solver reaches G = Z Z^T / s + ridge I without ever forming it.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "tarn/matrix.hpp"

namespace tarn::packed {

// The dense genotype matrix behind a Kinship, when it has one: the view and the scale s.
struct DenseGenotypes {
  GenotypeView z;
  double s = 0.0;
};

// Four operations, in this order. The ridge is not part of an implementation: every operation
// whose result depends on it takes it as an argument. Nothing is destroyed through this
// interface; whoever builds an implementation owns it.
class Kinship {
 public:
  // n, the number of candidates.
  virtual std::size_t dim() const = 0;
  // G v as n new doubles. `v` must hold at least n entries; entries beyond the first n are
  // not read. Each call is one counted product in the solvers.
  virtual std::vector<double> matvec(const std::vector<double>& v, double ridge) const = 0;
  // The entry G[i, j], for candidate indices below n.
  virtual double gram(std::size_t i, std::size_t j, double ridge) const = 0;
  // The view and s when the implementation holds a dense Z; nothing otherwise. A pair, when
  // given, describes the same G as gram(), and an implementation answers the same way on
  // every call.
  virtual std::optional<DenseGenotypes> dense_z() const = 0;

 protected:
  Kinship() = default;
  Kinship(const Kinship&) = default;
  Kinship& operator=(const Kinship&) = default;
  ~Kinship() = default;
};

}  // namespace tarn::packed
