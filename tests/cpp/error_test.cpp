// TarnError's display texts: every kind's template, details copied verbatim, and the exponent
// notation of the double payloads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include "tarn/error.hpp"

namespace {

using tarn::error::TarnError;

// Each factory's message is a fixed prefix followed by its payload: doubles appear in the short
// exponent form (1e-8, 5e-1), and string details follow ": " unchanged.
TEST(TarnErrorMessage, EveryKindRendersItsTemplate) {
  EXPECT_EQ(TarnError::cholesky_pivot(3, 1e-8).message(),
            "Cholesky non-positive pivot at index 3 with ridge 1e-8");
  EXPECT_EQ(TarnError::ridge_exhausted(0.5).message(),
            "ridge escalation exhausted (largest tried: 5e-1)");
  EXPECT_EQ(TarnError::solver_rejected("bad cone").message(),
            "Clarabel rejected problem data: bad cone");
  EXPECT_EQ(TarnError::genotype_io("x.fam: boom").message(),
            "genotype file I/O error: x.fam: boom");
  EXPECT_EQ(TarnError::malformed_genotype("x.bim: no markers").message(),
            "malformed genotype file: x.bim: no markers");
}

TEST(TarnErrorMessage, KindsAreTheDeclaredOnes) {
  // Each factory sets its own Kind.
  EXPECT_EQ(TarnError::cholesky_pivot(0, 0.0).kind(), TarnError::Kind::CholeskyPivot);
  EXPECT_EQ(TarnError::ridge_exhausted(0.0).kind(), TarnError::Kind::RidgeExhausted);
  EXPECT_EQ(TarnError::solver_rejected("").kind(), TarnError::Kind::SolverRejected);
  EXPECT_EQ(TarnError::genotype_io("").kind(), TarnError::Kind::GenotypeIo);
  EXPECT_EQ(TarnError::malformed_genotype("").kind(), TarnError::Kind::MalformedGenotype);
  // The underlying value of MalformedGenotype is pinned at 4, so inserting or reordering
  // enumerators before it fails here.
  EXPECT_EQ(static_cast<int>(TarnError::Kind::MalformedGenotype), 4);
}

// The index prints as plain unsigned decimal, with no grouping or exponent, even at
// 18446744073709551615, the largest 64-bit value.
TEST(TarnErrorMessage, PivotIndexIsPlainDecimal) {
  EXPECT_EQ(TarnError::cholesky_pivot(18446744073709551615ull, 1.0).message(),
            "Cholesky non-positive pivot at index 18446744073709551615 with ridge 1e0");
  EXPECT_EQ(TarnError::cholesky_pivot(1234567, 1.0).message(),
            "Cholesky non-positive pivot at index 1234567 with ridge 1e0");
}

// The message is the prefix plus the detail with nothing trimmed, so an empty detail still leaves
// ": " at the end.
TEST(TarnErrorMessage, EmptyDetailLeavesTheBlankAfterTheColon) {
  EXPECT_EQ(TarnError::genotype_io("").message(), "genotype file I/O error: ");
  EXPECT_EQ(TarnError::malformed_genotype("").message(), "malformed genotype file: ");
}

TEST(TarnErrorMessage, DetailIsCopiedVerbatim) {
  // The detail holds control characters, non-ASCII bytes, quotes, a backslash and an embedded NUL.
  // It is built by std::string concatenation so that the '\0' and the "z" after it are part of the
  // string.
  const std::string detail = std::string("a\nb\tc \xc3\xbc\xe2\x82\xac \"q\" \\ ") + '\0' + "z";
  // The expected text is prefix plus detail byte for byte: no escaping, and no cut at the NUL.
  EXPECT_EQ(TarnError::genotype_io(detail).message(), "genotype file I/O error: " + detail);
  EXPECT_EQ(TarnError::malformed_genotype(detail).message(),
            "malformed genotype file: " + detail);
}

// The exponent notation, seen through the RidgeExhausted template.
struct ExponentCase {
  // The test-name suffix, also the only thing PrintTo shows.
  const char* name;
  double value;
  // The expected rendering of value, without the surrounding template.
  const char* text;
};

void PrintTo(const ExponentCase& c, std::ostream* out) { *out << c.name; }

class ExponentNotation : public ::testing::TestWithParam<ExponentCase> {};

// The template is added here, so the table below lists only the number's text.
TEST_P(ExponentNotation, RendersShortestRoundTripDigits) {
  const ExponentCase& c = GetParam();
  EXPECT_EQ(TarnError::ridge_exhausted(c.value).message(),
            std::string("ridge escalation exhausted (largest tried: ") + c.text + ")");
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The table asks for the fewest digits that round-trip: 0.1 gives "1e-1", while
// 0.30000000000000004 needs all seventeen. The exponent has no plus sign or padding, and zeros
// keep their sign ("-0e0"). Infinities print as "inf" and "-inf", and a NaN loses its sign, so
// -kNaN still prints "NaN".
INSTANTIATE_TEST_SUITE_P(
    Table, ExponentNotation,
    ::testing::Values(
        ExponentCase{"OneMillionth", 1e-6, "1e-6"}, ExponentCase{"TenToMinus8", 1e-8, "1e-8"},
        ExponentCase{"Fraction", 0.00125, "1.25e-3"}, ExponentCase{"Half", 0.5, "5e-1"},
        ExponentCase{"One", 1.0, "1e0"}, ExponentCase{"Hundred", 100.0, "1e2"},
        ExponentCase{"WithDecimals", 1234.5, "1.2345e3"},
        ExponentCase{"Negative", -0.00125, "-1.25e-3"},
        ExponentCase{"ShortestNotSeventeen", 0.1, "1e-1"},
        ExponentCase{"NeedsSeventeenDigits", 0.30000000000000004, "3.0000000000000004e-1"},
        ExponentCase{"ThreeDigitExponent", 1e300, "1e300"},
        ExponentCase{"Largest", std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        ExponentCase{"SmallestNormal", std::numeric_limits<double>::min(),
                     "2.2250738585072014e-308"},
        ExponentCase{"SmallestSubnormal", std::numeric_limits<double>::denorm_min(), "5e-324"},
        ExponentCase{"Zero", 0.0, "0e0"}, ExponentCase{"NegativeZero", -0.0, "-0e0"},
        ExponentCase{"Infinity", kInf, "inf"}, ExponentCase{"NegativeInfinity", -kInf, "-inf"},
        ExponentCase{"NaN", kNaN, "NaN"}, ExponentCase{"NegativeNaN", -kNaN, "NaN"}),
    [](const ::testing::TestParamInfo<ExponentCase>& info) { return info.param.name; });

// The pivot ridge goes through the same formatter, negative zero and small exponents included.
TEST(TarnErrorMessage, PivotRidgeUsesTheSameNotation) {
  EXPECT_EQ(TarnError::cholesky_pivot(7, -0.0).message(),
            "Cholesky non-positive pivot at index 7 with ridge -0e0");
  EXPECT_EQ(TarnError::cholesky_pivot(7, 2.5e-12).message(),
            "Cholesky non-positive pivot at index 7 with ridge 2.5e-12");
}

}  // namespace
