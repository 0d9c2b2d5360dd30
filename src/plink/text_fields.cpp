/*
 * Checks and splits the text of .fam and .bim lines. is_valid_utf8 checks strict UTF-8.
 * leading_fields relies on that check having passed, because it steps through code points with
 * decode_at, which reads as many bytes as the lead byte announces without checking them. Fields
 * are separated by is_white_space, and only the first two fields are kept.
 */
#include "plink/text_fields.hpp"

namespace tarn::plink {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// The code point starting at `at` of valid UTF-8 and the number of bytes it takes.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t& length) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  if (lead < 0xE0) {
    length = 2;
    return (char32_t(lead & 0x1F) << 6) | (byte(1) & 0x3F);
  }
  if (lead < 0xF0) {
    length = 3;
    return (char32_t(lead & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
  }
  length = 4;
  return (char32_t(lead & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) |
         (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const std::size_t size = bytes.size();
  std::size_t at = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (at < size) {
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
      ++at;
      continue;
    }
    // The second byte's range is what rules out overlong forms (after E0, F0), surrogates
    // (after ED) and code points above U+10FFFF (after F4).
    std::size_t length;
    unsigned char second_low = 0x80, second_high = 0xBF;
    // Every lead that no branch accepts is rejected: stray continuation bytes 0x80..0xBF, the
    // overlong leads C0 and C1, and F5 and above. For example, E0 80 80 fails below because its
    // second byte is under A0, and ED A0 80 (a surrogate) fails because its second byte is over
    // 9F.
    if (in_range(lead, 0xC2, 0xDF)) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3;
      second_low = 0xA0;
    } else if (in_range(lead, 0xE1, 0xEC) || in_range(lead, 0xEE, 0xEF)) {
      length = 3;
    } else if (lead == 0xED) {
      length = 3;
      second_high = 0x9F;
    } else if (lead == 0xF0) {
      length = 4;
      second_low = 0x90;
    } else if (in_range(lead, 0xF1, 0xF3)) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4;
      second_high = 0x8F;
    } else {
      return false;
    }
    // This is checked before any continuation byte is read, so a sequence cut off at the end of
    // the input returns false instead of reading past it. Since at < size, the subtraction cannot
    // wrap.
    if (size - at < length) return false;
    if (!in_range(byte(at + 1), second_low, second_high)) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (!is_continuation(byte(at + k))) return false;
    }
    at += length;
  }
  return true;
}

bool is_white_space(char32_t code_point) {
  const auto between = [code_point](char32_t low, char32_t high) {
    return code_point >= low && code_point <= high;
  };
  return between(0x0009, 0x000D) || code_point == 0x0020 || code_point == 0x0085 ||
         code_point == 0x00A0 || code_point == 0x1680 || between(0x2000, 0x200A) ||
         code_point == 0x2028 || code_point == 0x2029 || code_point == 0x202F ||
         code_point == 0x205F || code_point == 0x3000;
}

LeadingFields leading_fields(std::string_view line) {
  LeadingFields fields;
  const std::size_t size = line.size();
  std::size_t at = 0;
  // Scanning stops once two fields are found, so the rest of the line is never decoded. For "
  // F1\tI1 x", first is "F1", second is "I1" and count is 2.
  while (at < size && fields.count < 2) {
    std::size_t length;
    // Skip the run of whitespace before the field.
    while (at < size && is_white_space(decode_at(line, at, length))) at += length;
    // Reaching the end of the line here means only whitespace was left, so trailing whitespace
    // never adds an empty field.
    if (at == size) break;
    const std::size_t start = at;
    while (at < size && !is_white_space(decode_at(line, at, length))) at += length;
    const std::string_view field = line.substr(start, at - start);
    (fields.count == 0 ? fields.first : fields.second) = field;
    ++fields.count;
  }
  return fields;
}

}  // namespace tarn::plink
