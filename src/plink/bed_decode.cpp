#include "plink/bed_decode.hpp"

namespace tarn::plink {
namespace {

constexpr unsigned kCodeBits = 2;
constexpr unsigned kCodeMask = 3;
constexpr std::size_t kIndividualsPerByte = 4;

// Dosage of the first allele of every called code (the missing code's entry is never read).
constexpr std::uint64_t kDosageOfCode[4] = {2, 0, 1, 0};

struct ByteTally {
  std::uint8_t dosage_sum;
  std::uint8_t called;
};

// The tally of the four individuals of every possible full byte, so that a block costs one
// look-up per byte rather than four branches.
constexpr std::array<ByteTally, 256> make_byte_tallies() {
  std::array<ByteTally, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    unsigned sum = 0, called = 0;
    for (unsigned slot = 0; slot < kIndividualsPerByte; ++slot) {
      const unsigned code = (byte >> (kCodeBits * slot)) & kCodeMask;
      if (code != kMissingCode) {
        sum += static_cast<unsigned>(kDosageOfCode[code]);
        ++called;
      }
    }
    table[byte] = ByteTally{static_cast<std::uint8_t>(sum), static_cast<std::uint8_t>(called)};
  }
  return table;
}

constexpr std::array<ByteTally, 256> kByteTallies = make_byte_tallies();

}  // namespace

MarkerTally tally_block(const unsigned char* block, std::size_t n) {
  // The dosages are small integers, so their sum in any order is the exact integer as long as
  // it stays below 2^53; counting in integers therefore gives bit for bit the double running
  // sum taken individual by individual from +0.0.
  MarkerTally tally;
  const std::size_t full_bytes = n / kIndividualsPerByte;
  for (std::size_t q = 0; q < full_bytes; ++q) {
    const ByteTally& byte = kByteTallies[block[q]];
    tally.dosage_sum += byte.dosage_sum;
    tally.called += byte.called;
  }
  // The last byte's slots beyond individual n-1 may hold anything and are not looked at.
  for (std::size_t i = full_bytes * kIndividualsPerByte; i < n; ++i) {
    const unsigned code = (block[i / kIndividualsPerByte] >>
                           (kCodeBits * static_cast<unsigned>(i % kIndividualsPerByte))) &
                          kCodeMask;
    if (code != kMissingCode) {
      tally.dosage_sum += kDosageOfCode[code];
      ++tally.called;
    }
  }
  return tally;
}

double first_allele_frequency(const MarkerTally& tally) {
  if (tally.called == 0) return 0.0;
  const double count = static_cast<double>(tally.called);
  return static_cast<double>(tally.dosage_sum) / (count + count);
}

CentredByCode centred_by_code(double p) {
  const double twice_p = p + p;
  return CentredByCode{2.0 - twice_p, 0.0, 1.0 - twice_p, 0.0 - twice_p};
}

void scatter_tile(const unsigned char* blocks, std::size_t block_bytes,
                  const CentredByCode* centred, std::size_t tile_markers, std::size_t n,
                  double* first_entry, std::size_t row_stride) {
  // The four individuals of one byte are written together, so that each block byte is loaded
  // once for its four rows.
  const std::size_t full_bytes = n / kIndividualsPerByte;
  double* row0 = first_entry;
  for (std::size_t q = 0; q < full_bytes; ++q, row0 += kIndividualsPerByte * row_stride) {
    double* const row1 = row0 + row_stride;
    double* const row2 = row1 + row_stride;
    double* const row3 = row2 + row_stride;
    for (std::size_t k = 0; k < tile_markers; ++k) {
      const unsigned byte = blocks[k * block_bytes + q];
      const double* const value = centred[k].data();
      row0[k] = value[byte & kCodeMask];
      row1[k] = value[(byte >> kCodeBits) & kCodeMask];
      row2[k] = value[(byte >> (2 * kCodeBits)) & kCodeMask];
      row3[k] = value[(byte >> (3 * kCodeBits)) & kCodeMask];
    }
  }
  // The individuals of the last, partly used byte; its remaining slots are ignored.
  double* row = row0;
  for (std::size_t i = full_bytes * kIndividualsPerByte; i < n; ++i, row += row_stride) {
    const unsigned shift = kCodeBits * static_cast<unsigned>(i % kIndividualsPerByte);
    for (std::size_t k = 0; k < tile_markers; ++k) {
      row[k] = centred[k][(blocks[k * block_bytes + full_bytes] >> shift) & kCodeMask];
    }
  }
}

}  // namespace tarn::plink
