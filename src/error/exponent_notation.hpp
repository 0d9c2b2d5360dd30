// The exponent notation in which TarnError renders its double payloads: the shortest digit
// string that reads back as the same double, "d[.ddd]e<exp>" with a plain decimal exponent
// (no "+", no leading zeros), "-" for a set sign bit (negative zero included), "0e0", "inf",
// and "NaN" without a sign.
#pragma once

#include <string>

namespace tarn::error {

std::string exponent_notation(double value);

}  // namespace tarn::error
