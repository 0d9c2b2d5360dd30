// Decoding of the .bed's marker blocks. In a block of ceil(n/4) bytes, individual i has the
// 2-bit code (byte i/4 >> 2 (i mod 4)) & 3; the bits after individual n-1 are ignored. Codes
// give the dosage of the first allele: 0 -> 2, 1 -> missing, 2 -> 1, 3 -> 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarn::plink {

// Code 1 is the missing genotype; the others are called.
inline constexpr unsigned kMissingCode = 1;

// The called genotypes of one marker: the number of them and the sum of their dosages.
struct MarkerTally {
  std::uint64_t dosage_sum = 0;
  std::uint64_t called = 0;
};

MarkerTally tally_block(const unsigned char* block, std::size_t n);

// p = sum / (2 count), the count converted to a double and doubled first; +0.0 when nothing
// was called.
double first_allele_frequency(const MarkerTally& tally);

// The centred value z = x - (p + p) of every code, with +0.0 for the missing code.
using CentredByCode = std::array<double, 4>;
CentredByCode centred_by_code(double p);

// Markers decoded together. z is row-major and the .bed marker-major: writing one entry per
// row per marker would touch a fresh cache line and page for every entry, so the blocks of a
// tile of markers are read first and each row then receives a run of adjacent entries. Runs of
// 256 (2 KiB per row) were where the gain levelled off on a 10^4 x 5*10^4 panel.
inline constexpr std::size_t kTileMarkers = 256;

// Writes z for `tile_markers` consecutive markers of every individual. `blocks` holds their
// blocks one after another, `block_bytes` each; `centred[k]` is the table of the tile's k-th
// marker; `first_entry` points at z[0][first marker of the tile] of a row-major matrix whose
// rows are `row_stride` entries apart.
void scatter_tile(const unsigned char* blocks, std::size_t block_bytes,
                  const CentredByCode* centred, std::size_t tile_markers, std::size_t n,
                  double* first_entry, std::size_t row_stride);

}  // namespace tarn::plink
