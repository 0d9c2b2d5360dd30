// The PLINK 1 binary trio reader: prefix + ".fam", ".bim", ".bed" into a centred genotype panel.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "tarn/error.hpp"
#include "tarn/matrix.hpp"

namespace tarn::plink {

struct Panel {
  // n x m centred genotypes, z[i][j] = x_ij - 2 p_j (+0.0 where missing). Stored row-major:
  // that is the genotype byte layout the Python boundary hands out, so it leaves as one copy.
  RowMajorMatrix z;
  std::size_t n = 0;
  std::size_t m = 0;
  std::vector<double> p;          // m allele frequencies of the first (.bim fifth-field) allele
  double s = 0.0;                 // 2 sum_j p_j (1 - p_j), in marker order
  std::vector<std::string> ids;   // n IIDs, byte for byte, in .fam order
};

// Reads the trio named by `prefix` (UTF-8). Returns the complete panel or the first fault as a
// TarnError, never both. The n x m matrix that cannot be allocated is an InternalFailure.
std::variant<Panel, error::TarnError> read_panel(const std::string& prefix);

}  // namespace tarn::plink
