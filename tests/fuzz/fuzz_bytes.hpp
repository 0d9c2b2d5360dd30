// The byte decoding both fuzz targets share. Bytes are taken front to back, so that the seed
// generator (make_corpus.py) can write an input field by field; past the end every read gives
// zero bytes, which keeps every input, however short, a valid encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tarn::fuzz {

class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

  std::uint16_t u16() {
    const std::uint16_t low = byte();
    return static_cast<std::uint16_t>(low | (std::uint16_t{byte()} << 8));
  }

  // A double the way the solvers meet them: mostly a small grid around the values genotypes and
  // candidate values take, then the special values that break naive arithmetic, then any bit
  // pattern at all. The selector byte decides which:
  //   0 .. 31    an entry of kSpecial;
  //   32 .. 47   the next 8 bytes as the bits of a double (little-endian), NaN payloads included;
  //   48 .. 255  (selector - 152) / 16, the grid from -6.5 to 6.4375.
  double value() {
    const std::uint8_t selector = byte();
    if (selector < kSpecialCount) return kSpecial[selector];
    if (selector < kRawEnd) {
      std::uint64_t bits = 0;
      for (int shift = 0; shift < 64; shift += 8) bits |= std::uint64_t{byte()} << shift;
      double raw;
      std::memcpy(&raw, &bits, sizeof raw);
      return raw;
    }
    return (static_cast<double>(selector) - kGridZero) / kGridSteps;
  }

  static constexpr std::uint8_t kSpecialCount = 32;
  static constexpr std::uint8_t kRawEnd = 48;
  static constexpr double kGridZero = 152.0;
  static constexpr double kGridSteps = 16.0;

  static constexpr double kSpecial[kSpecialCount] = {
      0.0,
      -0.0,
      1.0,
      -1.0,
      0.5,
      2.0,
      -2.0,
      std::numeric_limits<double>::quiet_NaN(),
      -std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::max(),
      -std::numeric_limits<double>::max(),
      std::numeric_limits<double>::min(),
      std::numeric_limits<double>::denorm_min(),
      -std::numeric_limits<double>::denorm_min(),
      1e-9,
      -1e-9,
      1e-15,
      1e15,
      1e300,
      -1e300,
      1e-300,
      0.25,
      1e-12,
      1.0 - 0x1.0p-53,
      1.0 + 0x1.0p-52,
      3.0,
      10.0,
      1e6,
      0.1,
      std::numeric_limits<double>::epsilon(),
  };

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace tarn::fuzz
