// The text rules of the .fam and .bim: strict UTF-8, whitespace as exactly the Unicode
// White_Space set, and fields as the pieces between runs of whitespace.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarn::plink {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated
// sequence.
bool is_valid_utf8(std::string_view bytes);

// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000. Everything else, U+FEFF and NUL included, belongs to a field.
bool is_white_space(char32_t code_point);

// The first two fields of a line and how many fields it has, counted up to 2 (0 for a blank
// line). The views point into the line. The line must be valid UTF-8.
struct LeadingFields {
  std::size_t count = 0;
  std::string_view first;
  std::string_view second;
};

LeadingFields leading_fields(std::string_view line);

}  // namespace tarn::plink
