#include "plink/bed_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

#include "plink/bed_decode.hpp"
#include "plink/input_file.hpp"
#include "tarn/internal_failure.hpp"
#include "tarn/memory_advice.hpp"

namespace tarn::plink {
namespace {

using error::TarnError;

constexpr unsigned char kMagic0 = 0x6c;
constexpr unsigned char kMagic1 = 0x1b;
constexpr unsigned char kSnpMajorMode = 0x01;
constexpr std::size_t kHeaderBytes = 3;

TarnError io_error(const std::string& path, const IoFailure& failure) {
  return TarnError::genotype_io(path + ": " + failure.text);
}

// The expected size is taken modulo 2^64 without an overflow check: counts that large cannot
// come from real .fam and .bim files, and should they wrap, the matrix of n x m doubles that
// follows cannot be represented and ends as an internal failure anyway.
std::uint64_t expected_bed_size(std::uint64_t n, std::uint64_t m) {
  const std::uint64_t block_bytes = (n + 3) >> 2;
  return m * block_bytes + kHeaderBytes;
}

std::optional<TarnError> check_size(const std::string& bed_path, std::size_t n, std::size_t m) {
  auto size = file_size(bed_path);
  if (auto* failure = std::get_if<IoFailure>(&size)) return io_error(bed_path, *failure);
  const std::uint64_t actual = std::get<std::uint64_t>(size);
  const std::uint64_t expected = expected_bed_size(n, m);
  if (actual == expected) return std::nullopt;
  return TarnError::malformed_genotype(bed_path + ": is " + std::to_string(actual) +
                                       " bytes, but n=" + std::to_string(n) +
                                       " (.fam) and m=" + std::to_string(m) + " (.bim) imply " +
                                       std::to_string(expected));
}

std::optional<TarnError> check_header(const std::string& bed_path, InputFile& bed) {
  unsigned char header[kHeaderBytes];
  if (auto failure = bed.read_exact(header, kHeaderBytes)) return io_error(bed_path, *failure);
  if (header[0] != kMagic0 || header[1] != kMagic1) {
    char shown[32];
    std::snprintf(shown, sizeof shown, "0x%02x 0x%02x", static_cast<unsigned>(header[0]),
                  static_cast<unsigned>(header[1]));
    return TarnError::malformed_genotype(bed_path + ": not a PLINK .bed file (magic " + shown +
                                         ")");
  }
  if (header[2] != kSnpMajorMode) {
    return TarnError::malformed_genotype(
        bed_path + ": individual-major .bed is not supported; rewrite it with PLINK >= 1.9");
  }
  return std::nullopt;
}

// Allocated in one piece before the first block is read. Eigen counts in a signed index and
// reports an overflowing element count as exhausted memory, so a size that cannot be
// represented is caught here first and named as such.
//
// The entries are left unset rather than zeroed: the decode writes every one of them before the
// matrix is returned (and a failed read discards it), so zeroing would only add a pass over
// n*m doubles. The decode then touches each page first, on huge pages where the kernel has them.
RowMajorMatrix allocate_genotype_matrix(std::size_t n, std::size_t m) {
  constexpr std::size_t kLargestBytes =
      static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
  if (m != 0 && n > kLargestBytes / sizeof(double) / m) {
    fail_internal("genotype matrix of " + std::to_string(n) + " x " + std::to_string(m) +
                  " doubles: requested size cannot be represented");
  }
  RowMajorMatrix z = translating_allocation_failures("genotype matrix", [&]() -> RowMajorMatrix {
    return RowMajorMatrix(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(m));
  });
  advise_huge_pages(z.data(), n * m * sizeof(double));
  return z;
}

}  // namespace

std::variant<BedGenotypes, TarnError> read_bed(const std::string& bed_path, std::size_t n,
                                               std::size_t m) {
  if (auto fault = check_size(bed_path, n, m)) return std::move(*fault);

  auto opened = InputFile::open(bed_path);
  if (auto* failure = std::get_if<IoFailure>(&opened)) return io_error(bed_path, *failure);
  InputFile& bed = std::get<InputFile>(opened);
  if (auto fault = check_header(bed_path, bed)) return std::move(*fault);

  BedGenotypes out;
  out.z = allocate_genotype_matrix(n, m);
  out.p.assign(m, 0.0);
  const std::size_t block_bytes = (n + 3) / 4;
  const std::size_t tile_capacity = std::min(kTileMarkers, m);
  std::vector<unsigned char> blocks(tile_capacity * block_bytes);
  std::vector<CentredByCode> centred(tile_capacity);

  double* const z = out.z.data();
  const std::size_t row_stride = static_cast<std::size_t>(out.z.outerStride());
  double a = 0.0;
  for (std::size_t tile_start = 0; tile_start < m; tile_start += kTileMarkers) {
    const std::size_t width = std::min(kTileMarkers, m - tile_start);
    for (std::size_t k = 0; k < width; ++k) {
      unsigned char* block = blocks.data() + k * block_bytes;
      if (auto failure = bed.read_exact(block, block_bytes)) return io_error(bed_path, *failure);
      const std::size_t j = tile_start + k;
      const double p = first_allele_frequency(tally_block(block, n));
      out.p[j] = p;
      centred[k] = centred_by_code(p);
      a = a + (1.0 - p) * p;
    }
    scatter_tile(blocks.data(), block_bytes, centred.data(), width, n, z + tile_start,
                 row_stride);
  }
  out.s = a + a;
  return out;
}

}  // namespace tarn::plink
