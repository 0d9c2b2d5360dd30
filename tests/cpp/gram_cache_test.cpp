// GramCache: G restricted to the support, grown one member at a time and rebuilt on any other
// change.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tarn/internal_failure.hpp"
#include "tarn/support_first.hpp"
#include "test_instances.hpp"

namespace {

using tarn::Matrix;
using tarn::support_first::DenseZ;
using tarn::support_first::GramCache;
using Support = std::vector<std::size_t>;

std::uint64_t bits(double value) {
  std::uint64_t out;
  std::memcpy(&out, &value, sizeof out);
  return out;
}

// A Kinship over a DenseZ that counts the calls of each operation. With `answers_dense` false
// it holds no dense matrix, so the cache must take the gram route; `dense_after` lets it start
// answering only from that many dense_z calls on (a Kinship that breaks the contract).
class CountingKinship final : public tarn::packed::Kinship {
 public:
  CountingKinship(const tarn::GenotypeView& z, double s, bool answers_dense,
                  std::size_t dense_after = 0)
      : inner_(z, s), answers_dense_(answers_dense), dense_after_(dense_after) {}

  std::size_t dim() const override { return inner_.dim(); }
  std::vector<double> matvec(const std::vector<double>& v, double ridge) const override {
    ++matvec_calls;
    return inner_.matvec(v, ridge);
  }
  double gram(std::size_t i, std::size_t j, double ridge) const override {
    ++gram_calls;
    return inner_.gram(i, j, ridge);
  }
  std::optional<tarn::packed::DenseGenotypes> dense_z() const override {
    ++dense_z_calls;
    if (!answers_dense_ || dense_z_calls <= dense_after_) return std::nullopt;
    return inner_.dense_z();
  }

  mutable std::size_t matvec_calls = 0;
  mutable std::size_t gram_calls = 0;
  mutable std::size_t dense_z_calls = 0;

 private:
  DenseZ inner_;
  bool answers_dense_;
  std::size_t dense_after_;
};

void expect_same_block(const Matrix& actual, const Matrix& expected) {
  ASSERT_EQ(actual.rows(), expected.rows());
  ASSERT_EQ(actual.cols(), expected.cols());
  for (Eigen::Index i = 0; i < actual.rows(); ++i) {
    for (Eigen::Index j = 0; j < actual.cols(); ++j) {
      EXPECT_EQ(bits(actual(i, j)), bits(expected(i, j))) << "entry (" << i << ", " << j << ")";
    }
  }
}

// The dense route's entries in their stated order: a dot product of the two genotype rows from
// -0.0 in marker order, times 1/s off the diagonal; 1/s times the sum of squares plus the ridge
// on it.
Matrix dense_route_block(const Matrix& z, double s, const Support& support, double ridge) {
  const Eigen::Index p = static_cast<Eigen::Index>(support.size());
  const double inv_s = 1.0 / s;
  Matrix block(p, p);
  for (Eigen::Index a = 0; a < p; ++a) {
    for (Eigen::Index b = 0; b < p; ++b) {
      const Eigen::Index i = static_cast<Eigen::Index>(support[a]);
      const Eigen::Index j = static_cast<Eigen::Index>(support[b]);
      double sum = -0.0;
      for (Eigen::Index k = 0; k < z.cols(); ++k) sum += z(i, k) * z(j, k);
      block(a, b) = a == b ? inv_s * sum + ridge : sum * inv_s;
    }
  }
  return block;
}

std::vector<double> rows_of(const Matrix& z, const Support& support) {
  std::vector<double> rows;
  for (std::size_t member : support) {
    const Eigen::Index row = static_cast<Eigen::Index>(member);
    for (Eigen::Index k = 0; k < z.cols(); ++k) rows.push_back(z(row, k));
  }
  return rows;
}

class GramCacheFixture : public ::testing::Test {
 protected:
  static constexpr std::size_t kCandidates = 9;
  static constexpr std::size_t kMarkers = 13;
  static constexpr double kRidge = 0.125;
  tarn::testing::Instance instance = tarn::testing::random_instance(kCandidates, kMarkers, 7);
  CountingKinship kinship{tarn::view_of(instance.z), instance.s, true};
};

TEST_F(GramCacheFixture, StartsEmpty) {
  const GramCache cache;
  EXPECT_TRUE(cache.members().empty());
  EXPECT_TRUE(cache.z_rows().empty());
  EXPECT_EQ(cache.block().rows(), 0);
  EXPECT_EQ(cache.block().cols(), 0);
}

TEST_F(GramCacheFixture, SameSupportTwiceMakesNoCalls) {
  GramCache cache;
  cache.sync(kinship, {3, 5, 7}, kRidge);
  const Matrix first = cache.block();
  const std::size_t dense_calls = kinship.dense_z_calls;
  cache.sync(kinship, {3, 5, 7}, kRidge);
  EXPECT_EQ(kinship.dense_z_calls, dense_calls);
  EXPECT_EQ(kinship.gram_calls, 0u);
  EXPECT_EQ(kinship.matvec_calls, 0u);
  expect_same_block(cache.block(), first);
}

// Entries bit for bit in the dense route's order, and against G formed explicitly.
TEST_F(GramCacheFixture, EntriesFollowTheDenseRoute) {
  GramCache cache;
  const Support support = {8, 0, 4, 2};
  cache.sync(kinship, support, kRidge);
  expect_same_block(cache.block(), dense_route_block(instance.z, instance.s, support, kRidge));
  const Matrix g = tarn::testing::explicit_g(instance.z, instance.s, kRidge);
  for (std::size_t a = 0; a < support.size(); ++a) {
    for (std::size_t b = 0; b < support.size(); ++b) {
      EXPECT_NEAR(cache.block()(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)),
                  g(static_cast<Eigen::Index>(support[a]), static_cast<Eigen::Index>(support[b])),
                  1e-13);
    }
  }
  EXPECT_EQ(cache.z_rows(), rows_of(instance.z, support));
  EXPECT_EQ(kinship.dense_z_calls, support.size());
  EXPECT_EQ(kinship.gram_calls, 0u);
}

// --- Transitions between two supports ---------------------------------------------------------

struct TransitionCase {
  std::string name;
  Support before, after;
  std::size_t dense_z_calls;  // by the second sync: one per growth step
};

// GoogleTest shows every parameter in its test listing; without a printer it dumps the raw
// bytes, the unused storage of the name string included, which memcheck reports as a read
// of uninitialised memory.
void PrintTo(const TransitionCase& param, std::ostream* out) { *out << param.name; }

class GramCacheTransitionTest : public ::testing::TestWithParam<TransitionCase> {};

TEST_P(GramCacheTransitionTest, EndsEqualToAFreshBuild) {
  const TransitionCase& param = GetParam();
  const tarn::testing::Instance instance = tarn::testing::random_instance(9, 13, 17);
  CountingKinship kinship(tarn::view_of(instance.z), instance.s, true);
  GramCache cache;
  cache.sync(kinship, param.before, 0.25);
  const std::size_t calls_before = kinship.dense_z_calls;
  cache.sync(kinship, param.after, 0.25);

  EXPECT_EQ(kinship.dense_z_calls - calls_before, param.dense_z_calls);
  EXPECT_EQ(cache.members(), param.after);
  EXPECT_EQ(cache.z_rows(), rows_of(instance.z, param.after));
  expect_same_block(cache.block(), dense_route_block(instance.z, instance.s, param.after, 0.25));
  EXPECT_EQ(kinship.gram_calls, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GramCacheTransitionTest,
    ::testing::Values(
        // Extensions grow in place, one step per new member.
        TransitionCase{"append_one", {3, 5}, {3, 5, 7}, 1},
        TransitionCase{"append_two_in_one_call", {3}, {3, 5, 7}, 2},
        TransitionCase{"from_empty", {}, {4}, 1},
        TransitionCase{"unchanged", {3, 5, 7}, {3, 5, 7}, 0},
        // Anything else rebuilds from empty, one step per member of the new support.
        TransitionCase{"last_removed", {3, 5, 7}, {3, 5}, 2},
        TransitionCase{"first_removed", {3, 5, 7}, {5, 7}, 2},
        TransitionCase{"reordered", {3, 5}, {5, 3}, 2},
        TransitionCase{"member_replaced", {3, 5}, {3, 6}, 2},
        TransitionCase{"emptied", {3, 5}, {}, 0}),
    [](const ::testing::TestParamInfo<TransitionCase>& info) { return info.param.name; });

// Growth copies the old block: the cached entries keep the ridge they were made with.
TEST_F(GramCacheFixture, LaterRidgeOnlyReachesNewEntries) {
  GramCache cache;
  cache.sync(kinship, {3, 5}, 0.5);
  const Matrix old_block = cache.block();
  cache.sync(kinship, {3, 5, 7}, 2.0);
  expect_same_block(cache.block().topLeftCorner(2, 2), old_block);
  const Matrix fresh = dense_route_block(instance.z, instance.s, {3, 5, 7}, 2.0);
  EXPECT_EQ(bits(cache.block()(2, 2)), bits(fresh(2, 2)));
  EXPECT_EQ(bits(cache.block()(0, 2)), bits(fresh(0, 2)));
}

// --- Gram route -------------------------------------------------------------------------------

TEST(GramCacheGramRoute, UsesGramWhenNoDenseMatrixIsOffered) {
  const tarn::testing::Instance instance = tarn::testing::random_instance(9, 13, 27);
  CountingKinship kinship(tarn::view_of(instance.z), instance.s, false);
  const DenseZ reference(tarn::view_of(instance.z), instance.s);
  GramCache cache;
  const Support support = {3, 5, 7};
  cache.sync(kinship, support, 0.25);

  // Growth steps from 0, 1 and 2 members: 1 + 2 + 3 entries, each computed once.
  EXPECT_EQ(kinship.gram_calls, 6u);
  EXPECT_EQ(kinship.dense_z_calls, 3u);
  EXPECT_EQ(kinship.matvec_calls, 0u);
  EXPECT_TRUE(cache.z_rows().empty());
  ASSERT_EQ(cache.block().rows(), 3);
  for (std::size_t a = 0; a < 3; ++a) {
    for (std::size_t b = 0; b < 3; ++b) {
      // The off-diagonal value comes from gram(earlier member, new member).
      const std::size_t first = std::min(a, b), second = std::max(a, b);
      EXPECT_EQ(bits(cache.block()(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b))),
                bits(reference.gram(support[first], support[second], 0.25)));
    }
  }
}

// --- No markers -------------------------------------------------------------------------------

// With m = 0 nothing is read: the sums stay -0.0, so off the diagonal (-0.0) * (1/s) = -0.0 and
// on it (1/s) * (-0.0) + ridge, which keeps its sign only for a ridge of -0.0.
TEST(GramCacheNoMarkers, SignedZerosAndRidge) {
  const Matrix z(4, 0);
  CountingKinship kinship(tarn::view_of(z), 2.0, true);
  for (const double ridge : {0.5, 0.0, -0.0}) {
    GramCache cache;
    cache.sync(kinship, {0, 3, 1}, ridge);
    EXPECT_TRUE(cache.z_rows().empty());
    for (Eigen::Index i = 0; i < 3; ++i) {
      for (Eigen::Index j = 0; j < 3; ++j) {
        const double expected = i == j ? ridge : -0.0;  // -0.0 + ridge is ridge, signs too
        EXPECT_EQ(bits(cache.block()(i, j)), bits(expected)) << i << ", " << j;
      }
    }
  }
}

// --- Broken invariants --------------------------------------------------------------------------

TEST(GramCacheFailures, IndexOutOfRangeOnTheDenseRoute) {
  const tarn::testing::Instance instance = tarn::testing::random_instance(8, 4, 37);
  CountingKinship kinship(tarn::view_of(instance.z), instance.s, true);
  GramCache cache;
  try {
    cache.sync(kinship, {3, 8}, 0.1);
    FAIL() << "no InternalFailure";
  } catch (const tarn::InternalFailure& failure) {
    EXPECT_STREQ(failure.what(), "Gram cache: candidate index 8 out of range for 8 rows");
  }
}

TEST(GramCacheFailures, IndexOutOfRangeOnTheGramRoute) {
  const tarn::testing::Instance instance = tarn::testing::random_instance(8, 4, 37);
  CountingKinship kinship(tarn::view_of(instance.z), instance.s, false);
  GramCache cache;
  EXPECT_THROW(cache.sync(kinship, {3, 8}, 0.1), tarn::InternalFailure);
}

// A Kinship that offered no matrix for the first member and one for the second: the rows of
// the first member are missing from z_rows.
TEST(GramCacheFailures, DenseAnswerAfterAGramAnswer) {
  const tarn::testing::Instance instance = tarn::testing::random_instance(8, 4, 47);
  CountingKinship kinship(tarn::view_of(instance.z), instance.s, true, 1);
  GramCache cache;
  try {
    cache.sync(kinship, {3, 5}, 0.1);
    FAIL() << "no InternalFailure";
  } catch (const tarn::InternalFailure& failure) {
    EXPECT_STREQ(failure.what(), "Gram cache holds 0 genotype values for 1 members of 4 markers");
  }
}

}  // namespace
