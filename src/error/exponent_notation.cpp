#include "error/exponent_notation.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "tarn/internal_failure.hpp"

namespace tarn::error {

std::string exponent_notation(double value) {
  // The sign is written by hand so that negative zero and negative infinity keep theirs and a
  // NaN never gets one, whatever its sign bit says.
  if (std::isnan(value)) return "NaN";
  std::string text = std::signbit(value) ? "-" : "";
  const double magnitude = std::fabs(value);
  if (std::isinf(magnitude)) return text + "inf";

  // Scientific to_chars without a precision gives the shortest round-trip digits, but with the
  // exponent in C style ("e-08", "e+03"); only the exponent is rewritten below.
  char buffer[64];
  const std::to_chars_result written =
      std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  if (written.ec != std::errc()) fail_internal("exponent_notation: to_chars failed");
  const std::string_view digits_and_exponent(buffer,
                                             static_cast<std::size_t>(written.ptr - buffer));
  const std::size_t e_at = digits_and_exponent.find('e');
  if (e_at == std::string_view::npos) fail_internal("exponent_notation: no exponent written");

  text.append(digits_and_exponent.substr(0, e_at));
  text += 'e';
  std::string_view exponent = digits_and_exponent.substr(e_at + 1);
  if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
    if (exponent.front() == '-') text += '-';
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  text.append(exponent);
  // A zero exponent after a "-" cannot occur: to_chars writes "e+00" for it.
  return text;
}

}  // namespace tarn::error
