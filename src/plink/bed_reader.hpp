// The binary member of the trio: size check, header check and decode of the .bed into the
// centred matrix, the allele frequencies and the scale. The .bed is opened only after its size
// (taken by path, following links) matched, and closed before returning, on every path.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "tarn/error.hpp"
#include "tarn/matrix.hpp"

namespace tarn::plink {

struct BedGenotypes {
  RowMajorMatrix z;       // n x m, x - 2p with +0.0 where missing
  std::vector<double> p;  // m first-allele frequencies
  double s = 0.0;         // 2 sum_j p_j (1 - p_j), in marker order
};

// n >= 1 individuals and m >= 1 markers as counted from the .fam and .bim. The n x m matrix
// that cannot be allocated, or whose size cannot be represented, is an InternalFailure.
std::variant<BedGenotypes, error::TarnError> read_bed(const std::string& bed_path, std::size_t n,
                                                      std::size_t m);

}  // namespace tarn::plink
