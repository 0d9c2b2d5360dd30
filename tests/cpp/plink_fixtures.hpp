// Writes small PLINK trios for the reader's tests into a private temporary directory that is
// removed with everything in it when the fixture dies. The .bed bytes are packed here from a
// table of 2-bit codes, independently of the reader's decoder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarn_test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarn-plink-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "could not write " << path;
}

// The .bed of n individuals: magic, SNP-major mode, then one block per marker packed from
// codes[j][i] (each 0..3). The unused high slots of each block's last byte are filled with
// `tail_code` so that tests can show they are ignored.
inline std::string bed_bytes(const std::vector<std::vector<unsigned>>& codes, std::size_t n,
                             unsigned tail_code = 0) {
  std::string bytes = {'\x6c', '\x1b', '\x01'};
  const std::size_t block_bytes = (n + 3) / 4;
  for (const std::vector<unsigned>& marker : codes) {
    std::string block(block_bytes, '\0');
    for (std::size_t slot = 0; slot < 4 * block_bytes; ++slot) {
      const unsigned code = slot < n ? marker.at(slot) : tail_code;
      block[slot / 4] = static_cast<char>(static_cast<unsigned char>(block[slot / 4]) |
                                          ((code & 3u) << (2 * (slot % 4))));
    }
    bytes += block;
  }
  return bytes;
}

// A .fam line per identifier (family "F<i>", no parents, unknown sex and phenotype).
inline std::string fam_text(const std::vector<std::string>& ids) {
  std::string text;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    text += "F" + std::to_string(i) + " " + ids[i] + " 0 0 0 -9\n";
  }
  return text;
}

inline std::string bim_text(std::size_t m) {
  std::string text;
  for (std::size_t j = 0; j < m; ++j) {
    text += "1 rs" + std::to_string(j) + " 0 " + std::to_string(1000 * (j + 1)) + " A G\n";
  }
  return text;
}

// Writes prefix.fam, prefix.bim and prefix.bed for the given identifiers and codes.
inline void write_trio(const std::string& prefix, const std::vector<std::string>& ids,
                       const std::vector<std::vector<unsigned>>& codes, unsigned tail_code = 0) {
  write_file(prefix + ".fam", fam_text(ids));
  write_file(prefix + ".bim", bim_text(codes.size()));
  write_file(prefix + ".bed", bed_bytes(codes, ids.size(), tail_code));
}

}  // namespace tarn_test
