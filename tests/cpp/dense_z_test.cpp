// DenseZ: products G v and single entries of G from a genotype view, without forming G.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarn/internal_failure.hpp"
#include "tarn/parallel.hpp"
#include "tarn/support_first.hpp"
#include "test_instances.hpp"

namespace {

using tarn::GenotypeView;
using tarn::Matrix;
using tarn::support_first::DenseZ;
using tarn::testing::random_instance;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using tarn::testing::bits;

void expect_same_bits(const std::vector<double>& actual, const std::vector<double>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(bits(actual[i]), bits(expected[i]))
        << "entry " << i << ": " << actual[i] << " vs " << expected[i];
  }
}

// G v computed independently: W = Z^T v and Y = Z W in long double, then Y / s + ridge v.
std::vector<double> reference_product(const Matrix& z, double s, const std::vector<double>& v,
                                      double ridge) {
  const Eigen::Index n = z.rows(), m = z.cols();
  std::vector<long double> w(static_cast<std::size_t>(m), 0.0L);
  for (Eigen::Index k = 0; k < m; ++k) {
    for (Eigen::Index i = 0; i < n; ++i) w[k] += static_cast<long double>(z(i, k)) * v[i];
  }
  std::vector<double> out(static_cast<std::size_t>(n));
  for (Eigen::Index i = 0; i < n; ++i) {
    long double y = 0.0L;
    for (Eigen::Index k = 0; k < m; ++k) y += static_cast<long double>(z(i, k)) * w[k];
    out[i] = static_cast<double>(y / s + static_cast<long double>(v[i]) * ridge);
  }
  return out;
}

// A vector of n values with non-zeros exactly at `positions`.
std::vector<double> sparse_vector(std::size_t n, const std::vector<std::size_t>& positions,
                                  std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<double> v(n, 0.0);
  for (std::size_t i : positions) v[i] = tarn::testing::standard_normal(rng);
  return v;
}

std::vector<double> dense_vector(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<double> v(n);
  for (double& value : v) value = tarn::testing::standard_normal(rng);
  return v;
}

// Restores the default worker count however the test ends.
struct WorkerCountGuard {
  ~WorkerCountGuard() { tarn::parallel::set_worker_count(0); }
};

// --- Choice of path -------------------------------------------------------------------------
//
// One candidate's genotype row is made infinite and its entry of v is zero (or -0.0). The
// dense path multiplies every entry of v into Z^T v, so 0 * inf puts NaN into every marker and
// the whole result is NaN; the sparse path never reads an unlisted row, so every other
// candidate's result stays finite. That makes the path visible from outside.

struct PathCase {
  std::string name;
  std::size_t n;
  std::vector<std::size_t> nonzero;    // positions of the non-zero entries of v
  std::vector<std::size_t> neg_zeros;  // positions holding -0.0, which must not be listed
  std::size_t poisoned;                // the candidate whose genotype row is infinite
  bool sparse;
};

// GoogleTest shows every parameter in its test listing; without a printer it dumps the raw
// bytes, the unused storage of the name string included, which memcheck reports as a read
// of uninitialised memory.
void PrintTo(const PathCase& param, std::ostream* out) { *out << param.name; }

class MatvecPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(MatvecPathTest, PathFollowsTheNonZeroCount) {
  const PathCase& param = GetParam();
  Matrix z = random_instance(param.n, 3, 11).z;
  z.row(static_cast<Eigen::Index>(param.poisoned)).setConstant(kInf);
  std::vector<double> v = sparse_vector(param.n, param.nonzero, 12);
  for (std::size_t i : param.neg_zeros) v[i] = -0.0;

  const std::vector<double> out = DenseZ(tarn::view_of(z), 1.5).matvec(v, 0.25);
  ASSERT_EQ(out.size(), param.n);
  for (std::size_t i = 0; i < param.n; ++i) {
    if (i == param.poisoned) continue;
    if (param.sparse) {
      EXPECT_TRUE(std::isfinite(out[i])) << "candidate " << i << ": " << out[i];
    } else {
      EXPECT_TRUE(std::isnan(out[i])) << "candidate " << i << ": " << out[i];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MatvecPathTest,
    ::testing::Values(
        // 4 nnz <= n takes the sparse path, so exactly n / 4 non-zeros is still sparse.
        PathCase{"n8_two_nonzeros_sparse", 8, {1, 6}, {}, 3, true},
        PathCase{"n8_three_nonzeros_dense", 8, {1, 4, 6}, {}, 3, false},
        PathCase{"n12_three_nonzeros_sparse", 12, {0, 5, 11}, {}, 7, true},
        PathCase{"n12_four_nonzeros_dense", 12, {0, 5, 9, 11}, {}, 7, false},
        PathCase{"n5_two_nonzeros_dense", 5, {0, 4}, {}, 2, false},
        PathCase{"n4_one_nonzero_sparse", 4, {2}, {}, 0, true},
        // -0.0 is not listed, not even on the poisoned row; listed, it would also tip the count.
        PathCase{"n8_negative_zeros_not_listed", 8, {1, 6}, {0, 3, 5}, 3, true},
        PathCase{"n8_all_negative_zero", 8, {}, {0, 1, 2, 3, 4, 5, 6, 7}, 3, true}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; });

// --- Values ---------------------------------------------------------------------------------

struct ValueCase {
  std::string name;
  std::size_t n, m;
  std::vector<std::size_t> nonzero;  // empty: a dense v
  double ridge;
};

// GoogleTest shows every parameter in its test listing; without a printer it dumps the raw
// bytes, the unused storage of the name string included, which memcheck reports as a read
// of uninitialised memory.
void PrintTo(const ValueCase& param, std::ostream* out) { *out << param.name; }

class MatvecValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(MatvecValueTest, MatchesLongDoubleProductAndExplicitG) {
  const ValueCase& param = GetParam();
  const tarn::testing::Instance instance = random_instance(param.n, param.m, 21);
  const std::vector<double> v = param.nonzero.empty() ? dense_vector(param.n, 22)
                                                      : sparse_vector(param.n, param.nonzero, 22);
  const std::vector<double> out =
      DenseZ(tarn::view_of(instance.z), instance.s).matvec(v, param.ridge);
  const std::vector<double> expected = reference_product(instance.z, instance.s, v, param.ridge);
  const Matrix g = tarn::testing::explicit_g(instance.z, instance.s, param.ridge);
  ASSERT_EQ(out.size(), param.n);
  double scale = 1.0;
  for (double value : expected) scale = std::max(scale, std::fabs(value));
  // The library sums the products in its own order: agreement up to rounding only.
  const double tolerance = 1e-12 * scale;
  for (std::size_t i = 0; i < param.n; ++i) {
    EXPECT_NEAR(out[i], expected[i], tolerance) << "candidate " << i;
    double through_g = 0.0;
    for (std::size_t j = 0; j < param.n; ++j) {
      through_g += g(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) * v[j];
    }
    EXPECT_NEAR(out[i], through_g, tolerance) << "candidate " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MatvecValueTest,
    ::testing::Values(ValueCase{"dense_v", 37, 23, {}, 0.1},
                      ValueCase{"sparse_v", 37, 23, {2, 9, 30}, 0.1},
                      ValueCase{"sparse_single", 37, 23, {36}, 0.0},
                      ValueCase{"more_markers_than_candidates", 9, 70, {}, 0.5},
                      ValueCase{"n1_dense", 1, 5, {}, 0.2}),
    [](const ::testing::TestParamInfo<ValueCase>& info) { return info.param.name; });

// The sparse sums are an exact sequence: for each marker, +0.0 plus v_i Z[i, k] over the listed
// candidates in ascending order. The first m candidates' rows form an identity block with v
// zero on them, so for k < m the second product gives Y[k] = W[k] exactly (every other term is
// a signed zero) and out[k] = W[k] * (1/s) + 0 * ridge exposes W[k] bit for bit. The v entries
// mix magnitudes so that any other order of summation gives other bits.
TEST(MatvecSparse, SumsFollowTheListOrderBitForBit) {
  const std::size_t n = 40, m = 6;
  Matrix z = random_instance(n, m, 31).z;
  z.topRows(static_cast<Eigen::Index>(m)).setIdentity();
  std::vector<double> v(n, 0.0);
  const std::vector<std::size_t> listed = {6, 9, 13, 17, 22, 28, 33, 39};  // 4 * 8 <= 40
  const std::vector<double> values = {3e15, 1.25, -3e15, 0.75, 1e-3, 7e14, -2.5, -7e14};
  for (std::size_t t = 0; t < listed.size(); ++t) v[listed[t]] = values[t];
  const double s = 3.0, ridge = 0.3;

  const std::vector<double> out = DenseZ(tarn::view_of(z), s).matvec(v, ridge);
  const double inv_s = 1.0 / s;
  bool order_matters = false;
  for (std::size_t k = 0; k < m; ++k) {
    double forward = +0.0;
    for (std::size_t i : listed) {
      forward += v[i] * z(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k));
    }
    double backward = +0.0;
    for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
      backward += v[*it] * z(static_cast<Eigen::Index>(*it), static_cast<Eigen::Index>(k));
    }
    order_matters = order_matters || bits(forward) != bits(backward);
    EXPECT_EQ(bits(out[k]), bits(forward * inv_s + 0.0 * ridge)) << "marker " << k;
  }
  EXPECT_TRUE(order_matters) << "the instance does not tell summation orders apart";
}

TEST(MatvecSparse, ZeroVectorGivesZeros) {
  const tarn::testing::Instance instance = random_instance(10, 4, 41);
  const DenseZ kin(tarn::view_of(instance.z), instance.s);
  for (const double zero : {0.0, -0.0}) {
    const std::vector<double> out = kin.matvec(std::vector<double>(10, zero), 0.7);
    ASSERT_EQ(out.size(), 10u);
    for (double value : out) EXPECT_EQ(value, 0.0);
  }
}

struct NanCase {
  std::string name;
  std::vector<std::size_t> nonzero;
  std::size_t nan_at;
};

// GoogleTest shows every parameter in its test listing; without a printer it dumps the raw
// bytes, the unused storage of the name string included, which memcheck reports as a read
// of uninitialised memory.
void PrintTo(const NanCase& param, std::ostream* out) { *out << param.name; }

class MatvecNanTest : public ::testing::TestWithParam<NanCase> {};

// A NaN counts as non-zero and reaches every marker, hence every candidate.
TEST_P(MatvecNanTest, NanInVectorMakesEveryEntryNan) {
  const tarn::testing::Instance instance = random_instance(8, 5, 51);
  std::vector<double> v = sparse_vector(8, GetParam().nonzero, 52);
  v[GetParam().nan_at] = kNaN;
  const std::vector<double> out = DenseZ(tarn::view_of(instance.z), instance.s).matvec(v, 0.1);
  ASSERT_EQ(out.size(), 8u);
  for (double value : out) EXPECT_TRUE(std::isnan(value)) << value;
}

INSTANTIATE_TEST_SUITE_P(Table, MatvecNanTest,
                         ::testing::Values(NanCase{"alone_sparse", {}, 5},
                                           NanCase{"with_one_sparse", {1}, 6},
                                           NanCase{"among_many_dense", {0, 1, 2, 3}, 7}),
                         [](const ::testing::TestParamInfo<NanCase>& info) {
                           return info.param.name;
                         });

// --- Sizes ----------------------------------------------------------------------------------

TEST(MatvecSizes, NoCandidatesGivesEmptyResult) {
  for (const std::size_t m : {std::size_t{0}, std::size_t{3}}) {
    const Matrix z(0, static_cast<Eigen::Index>(m));
    EXPECT_TRUE(DenseZ(tarn::view_of(z), 2.0).matvec({}, 0.5).empty());
  }
}

// Without markers Y is zero, so out[i] = 0 * (1/s) + v[i] * ridge.
TEST(MatvecSizes, NoMarkersLeavesOnlyTheRidge) {
  const Matrix z(5, 0);
  const std::vector<double> v = {1.5, 0.0, -2.25, 3.0, 7.0};  // dense path
  const double ridge = 0.3;
  const std::vector<double> out = DenseZ(tarn::view_of(z), 2.0).matvec(v, ridge);
  std::vector<double> expected;
  for (double value : v) expected.push_back(0.0 + value * ridge);
  expect_same_bits(out, expected);
  // Sparse path, same rule.
  const std::vector<double> sparse = {0.0, 0.0, 4.0, 0.0, 0.0};
  expect_same_bits(DenseZ(tarn::view_of(z), 2.0).matvec(sparse, ridge),
                   {0.0, 0.0, 4.0 * ridge, 0.0, 0.0});
}

// s = 0 makes 1/s infinite, and a zero Y entry times infinity is NaN: nothing is validated.
TEST(MatvecSizes, ZeroScaleIsNotValidated) {
  const Matrix z(3, 0);
  for (double value : DenseZ(tarn::view_of(z), 0.0).matvec({1.0, 2.0, 3.0}, 0.5)) {
    EXPECT_TRUE(std::isnan(value));
  }
}

TEST(MatvecSizes, ShortVectorIsAnInternalFailure) {
  const tarn::testing::Instance instance = random_instance(4, 3, 61);
  const DenseZ kin(tarn::view_of(instance.z), instance.s);
  try {
    kin.matvec({1.0, 2.0, 3.0}, 0.1);
    FAIL() << "no InternalFailure";
  } catch (const tarn::InternalFailure& failure) {
    EXPECT_STREQ(failure.what(), "g_matvec: vector of length 3 for 4 candidates");
  }
}

// Entries beyond the first n are never read: NaN there changes nothing.
TEST(MatvecSizes, LongerVectorReadsOnlyTheFirstN) {
  const tarn::testing::Instance instance = random_instance(8, 6, 71);
  const DenseZ kin(tarn::view_of(instance.z), instance.s);
  for (const std::vector<double>& v : {dense_vector(8, 72), sparse_vector(8, {2, 5}, 73)}) {
    std::vector<double> longer = v;
    longer.insert(longer.end(), {kNaN, kNaN, 5.0});
    expect_same_bits(kin.matvec(longer, 0.2), kin.matvec(v, 0.2));
  }
}

// --- gram -----------------------------------------------------------------------------------

TEST(Gram, SymmetricAndDividedByScale) {
  const std::size_t n = 9, m = 17;
  const tarn::testing::Instance instance = random_instance(n, m, 81);
  const double s = instance.s, ridge = 0.05;
  const DenseZ kin(tarn::view_of(instance.z), s);
  const Matrix g = tarn::testing::explicit_g(instance.z, s, ridge);
  bool division_visible = false;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const double entry = kin.gram(i, j, ridge);
      EXPECT_EQ(bits(entry), bits(kin.gram(j, i, ridge))) << i << ", " << j;
      // One accumulator from -0.0 in marker order, then a division by s.
      double sum = -0.0;
      for (std::size_t k = 0; k < m; ++k) {
        sum += instance.z(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k)) *
               instance.z(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(k));
      }
      EXPECT_EQ(bits(entry), bits(sum / s + (i == j ? ridge : 0.0))) << i << ", " << j;
      division_visible = division_visible || bits(sum / s) != bits(sum * (1.0 / s));
      EXPECT_NEAR(entry, g(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)), 1e-13);
    }
  }
  EXPECT_TRUE(division_visible) << "the instance does not tell sum / s from sum * (1 / s)";
}

TEST(Gram, IndexOutOfRangeIsAnInternalFailure) {
  const tarn::testing::Instance instance = random_instance(4, 3, 91);
  const DenseZ kin(tarn::view_of(instance.z), instance.s);
  EXPECT_THROW(kin.gram(4, 0, 0.1), tarn::InternalFailure);
  EXPECT_THROW(kin.gram(1, 4, 0.1), tarn::InternalFailure);
  try {
    kin.gram(2, 7, 0.1);
    FAIL() << "no InternalFailure";
  } catch (const tarn::InternalFailure& failure) {
    EXPECT_STREQ(failure.what(), "gram: candidate index (2, 7) out of range for 4 rows");
  }
}

// Without markers no entry of Z is read: (-0.0) / s plus the ridge term, for any index.
TEST(Gram, NoMarkersGivesRidgeOnDiagonalAndPositiveZeroOff) {
  const Matrix z(3, 0);
  const DenseZ kin(tarn::view_of(z), 2.0);
  EXPECT_EQ(bits(kin.gram(0, 1, 0.4)), bits(0.0));
  EXPECT_EQ(bits(kin.gram(2, 2, 0.4)), bits(0.4));
  EXPECT_EQ(bits(kin.gram(2, 2, 0.0)), bits(0.0));
  // The sum starts at -0.0, so only a ridge of -0.0 leaves a negative zero on the diagonal;
  // off it the +0.0 term always wins.
  EXPECT_EQ(bits(kin.gram(2, 2, -0.0)), bits(-0.0));
  EXPECT_EQ(bits(kin.gram(0, 1, -0.0)), bits(0.0));
  EXPECT_EQ(bits(kin.gram(5, 9, 0.4)), bits(0.0));
}

TEST(DenseZInterface, DimAndDenseZDescribeTheView) {
  const tarn::testing::Instance instance = random_instance(6, 4, 95);
  const GenotypeView view = tarn::view_of(instance.z);
  const DenseZ kin(view, instance.s);
  const tarn::packed::Kinship& as_kinship = kin;
  EXPECT_EQ(as_kinship.dim(), 6u);
  const std::optional<tarn::packed::DenseGenotypes> dense = as_kinship.dense_z();
  ASSERT_TRUE(dense.has_value());
  EXPECT_EQ(dense->z.data, view.data);
  EXPECT_EQ(dense->z.rows, view.rows);
  EXPECT_EQ(dense->z.cols, view.cols);
  EXPECT_EQ(dense->z.row_stride, view.row_stride);
  EXPECT_EQ(dense->z.col_stride, view.col_stride);
  EXPECT_EQ(bits(dense->s), bits(instance.s));
}

// --- Strides --------------------------------------------------------------------------------

// A view of entries names both strides: a view built from its data, rows and columns alone once
// took a column stride of 0 and read every column as column 0. The default-built view is empty.
template <class, class... Fields>
struct BuildsView : std::false_type {};
template <class... Fields>
struct BuildsView<std::void_t<decltype(GenotypeView{std::declval<Fields>()...})>, Fields...>
    : std::true_type {};
static_assert(!BuildsView<void, const double*, std::size_t, std::size_t>::value);
static_assert(!BuildsView<void, const double*, std::size_t, std::size_t, std::ptrdiff_t>::value);
static_assert(BuildsView<void, const double*, std::size_t, std::size_t, std::ptrdiff_t,
                         std::ptrdiff_t>::value);

TEST(Strides, DefaultViewIsEmpty) {
  const GenotypeView empty;
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_EQ(empty.rows, 0u);
  EXPECT_EQ(empty.cols, 0u);
  EXPECT_TRUE(DenseZ(empty, 1.0).matvec({}, 0.5).empty());
}

// The same matrix seen column-major, row-major and through a view with neither stride 1.
struct StridedCopies {
  tarn::RowMajorMatrix row_major;
  std::vector<double> buffer;
  GenotypeView strided;
};

StridedCopies strided_copies(const Matrix& z) {
  StridedCopies copies{z, {}, {}};
  const std::ptrdiff_t row_stride = 3;
  const std::ptrdiff_t col_stride = 3 * z.rows() + 2;
  copies.buffer.assign(static_cast<std::size_t>(col_stride * z.cols() + 1), kNaN);
  for (Eigen::Index i = 0; i < z.rows(); ++i) {
    for (Eigen::Index k = 0; k < z.cols(); ++k) {
      copies.buffer[static_cast<std::size_t>(i * row_stride + k * col_stride)] = z(i, k);
    }
  }
  copies.strided = GenotypeView{copies.buffer.data(), static_cast<std::size_t>(z.rows()),
                                static_cast<std::size_t>(z.cols()), row_stride, col_stride};
  return copies;
}

TEST(Strides, EveryLayoutGivesTheSameG) {
  const std::size_t n = 23, m = 11;
  const tarn::testing::Instance instance = random_instance(n, m, 101);
  const StridedCopies copies = strided_copies(instance.z);
  const DenseZ column_major(tarn::view_of(instance.z), instance.s);
  const DenseZ row_major(tarn::view_of(copies.row_major), instance.s);
  const DenseZ strided(copies.strided, instance.s);
  ASSERT_EQ(tarn::view_of(copies.row_major).col_stride, 1);

  for (const std::vector<double>& v : {dense_vector(n, 102), sparse_vector(n, {4, 19}, 103)}) {
    const std::vector<double> expected = column_major.matvec(v, 0.1);
    // The library's kernels for each layout may sum in different orders.
    for (const DenseZ* other : {&row_major, &strided}) {
      const std::vector<double> out = other->matvec(v, 0.1);
      ASSERT_EQ(out.size(), n);
      for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(out[i], expected[i], 1e-12);
    }
  }
  // gram is one fixed sequence, whatever the layout.
  for (std::size_t i = 0; i < n; i += 3) {
    for (std::size_t j = 0; j < n; j += 2) {
      const double entry = column_major.gram(i, j, 0.1);
      EXPECT_EQ(bits(row_major.gram(i, j, 0.1)), bits(entry));
      EXPECT_EQ(bits(strided.gram(i, j, 0.1)), bits(entry));
    }
  }
}

// --- Workers --------------------------------------------------------------------------------

// Large enough to cut both products into several chunks: 2600 candidates and 700 markers.
TEST(Workers, ResultsDoNotDependOnTheWorkerCount) {
  WorkerCountGuard guard;
  const std::size_t n = 2600, m = 700;
  const tarn::testing::Instance instance = random_instance(n, m, 111);
  const DenseZ kin(tarn::view_of(instance.z), instance.s);
  std::vector<std::size_t> few;
  for (std::size_t i = 5; i < n; i += 131) few.push_back(i);
  for (const std::vector<double>& v : {dense_vector(n, 112), sparse_vector(n, few, 113)}) {
    tarn::parallel::set_worker_count(1);
    const std::vector<double> single = kin.matvec(v, 0.01);
    for (const int workers : {2, 8}) {
      tarn::parallel::set_worker_count(workers);
      SCOPED_TRACE("workers " + std::to_string(workers));
      expect_same_bits(kin.matvec(v, 0.01), single);
    }
  }
}

}  // namespace
