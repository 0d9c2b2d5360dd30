// GramCache: G restricted to the support. On the dense route a change of support keeps what
// survives and computes the rest; on the gram route it grows one member at a time and is rebuilt
// on any other change. Either way the block has the bits of a rebuild.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tarn/internal_failure.hpp"
#include "tarn/parallel.hpp"
#include "tarn/support_first.hpp"
#include "test_instances.hpp"

namespace {

using tarn::Matrix;
using tarn::support_first::DenseZ;
using tarn::support_first::GramCache;
using Support = std::vector<std::size_t>;

using tarn::testing::bits;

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
  // One call serves every member the sync adds.
  EXPECT_EQ(kinship.dense_z_calls, 1u);
  EXPECT_EQ(kinship.gram_calls, 0u);
}

// --- Transitions between two supports ---------------------------------------------------------

struct TransitionCase {
  std::string name;
  Support before, after;
  std::size_t dense_z_calls;  // by the second sync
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
        // A sync that computes anything asks for the matrix once, however many members it adds.
        TransitionCase{"append_one", {3, 5}, {3, 5, 7}, 1},
        TransitionCase{"append_two_in_one_call", {3}, {3, 5, 7}, 1},
        TransitionCase{"from_empty", {}, {4}, 1},
        TransitionCase{"unchanged", {3, 5, 7}, {3, 5, 7}, 0},
        // Members only dropped, as by a drop step or a re-seed onto a member: every entry is kept
        // and nothing is asked of the Kinship.
        TransitionCase{"last_removed", {3, 5, 7}, {3, 5}, 0},
        TransitionCase{"first_removed", {3, 5, 7}, {5, 7}, 0},
        TransitionCase{"reseeded_onto_a_member", {3, 5, 7}, {5}, 0},
        TransitionCase{"emptied", {3, 5}, {}, 0},
        // Entries between members whose order changed are recomputed from the held rows, with
        // the later member's row as the first factor as a rebuild would.
        TransitionCase{"reordered", {3, 5}, {5, 3}, 1},
        TransitionCase{"first_moved_to_the_end", {3, 5, 7}, {5, 7, 3}, 1},
        // Survivors kept, newcomers computed, wherever they stand.
        TransitionCase{"member_replaced", {3, 5}, {3, 6}, 1},
        TransitionCase{"reseeded_elsewhere", {3, 5, 7}, {8}, 1},
        TransitionCase{"newcomer_before_survivors", {3, 5, 7}, {1, 5, 7}, 1},
        TransitionCase{"dropped_and_grown", {3, 5, 7}, {3, 7, 0, 2}, 1}),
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

// A change that is not an extension gives every diagonal the ridge of this call, kept members'
// included, exactly as a rebuild from empty would.
TEST_F(GramCacheFixture, ChangedSupportTakesTheNewRidgeOnEveryDiagonal) {
  GramCache cache;
  cache.sync(kinship, {3, 5, 7}, 0.5);
  cache.sync(kinship, {3, 7}, 2.0);
  expect_same_block(cache.block(), dense_route_block(instance.z, instance.s, {3, 7}, 2.0));
  cache.sync(kinship, {7, 3, 1}, 0.25);
  expect_same_block(cache.block(), dense_route_block(instance.z, instance.s, {7, 3, 1}, 0.25));
}

// --- Random sequences of supports -------------------------------------------------------------

// The cache as it was first written, kept as the oracle of its bits: an extension grows by one
// row and column per new member, anything else is rebuilt from empty; each entry is one dot
// product of two genotype rows from -0.0 in marker order times 1/s, the diagonal 1/s times the
// sum of squares plus the ridge of the sync that made it.
class RebuildingCache {
 public:
  RebuildingCache(const Matrix& z, double s) : z_(z), inv_s_(1.0 / s) {}

  void sync(const Support& support, double ridge) {
    const bool extension = support.size() >= members_.size() &&
                           std::equal(members_.begin(), members_.end(), support.begin());
    if (!extension) {
      members_.clear();
      block_ = Matrix(0, 0);
    }
    for (std::size_t position = members_.size(); position < support.size(); ++position) {
      const Eigen::Index p = static_cast<Eigen::Index>(members_.size());
      Matrix grown(p + 1, p + 1);
      grown.topLeftCorner(p, p) = block_;
      const Eigen::Index later = static_cast<Eigen::Index>(support[position]);
      for (Eigen::Index i = 0; i <= p; ++i) {
        const Eigen::Index earlier =
            i < p ? static_cast<Eigen::Index>(members_[static_cast<std::size_t>(i)]) : later;
        double sum = -0.0;
        for (Eigen::Index k = 0; k < z_.cols(); ++k) sum += z_(later, k) * z_(earlier, k);
        grown(i, p) = i < p ? sum * inv_s_ : inv_s_ * sum + ridge;
        grown(p, i) = grown(i, p);
      }
      block_ = std::move(grown);
      members_.push_back(support[position]);
    }
  }

  const Matrix& block() const { return block_; }

 private:
  const Matrix& z_;
  double inv_s_;
  Support members_;
  Matrix block_{0, 0};
};

bool is_subsequence(const Support& part, const Support& whole) {
  std::size_t next = 0;
  for (std::size_t member : whole) {
    if (next < part.size() && part[next] == member) ++next;
  }
  return next == part.size();
}

// The next support of a random walk through the changes a solver loop makes (growth, drop
// steps, re-seeds, members moved or replaced) and a few it never makes (shuffles).
Support next_support(const Support& support, std::size_t n, std::size_t largest,
                     std::mt19937_64& rng) {
  auto below = [&](std::size_t bound) { return static_cast<std::size_t>(rng() % bound); };
  auto outsider = [&](const Support& current) {
    std::size_t candidate = below(n);
    while (std::find(current.begin(), current.end(), candidate) != current.end()) {
      candidate = below(n);
    }
    return candidate;
  };
  Support next = support;
  switch (below(support.size() < largest ? 8 : 7)) {
    case 0: {  // drop step: keep a subsequence
      next.clear();
      for (std::size_t member : support) {
        if (below(10) < 7) next.push_back(member);
      }
      break;
    }
    case 1:  // re-seed onto one candidate, held or not
      next = {below(n)};
      break;
    case 2:  // a member moved to the end, as the sexed drop step puts a start candidate back
      if (!next.empty()) {
        const std::size_t from = below(next.size());
        const std::size_t member = next[from];
        next.erase(next.begin() + static_cast<std::ptrdiff_t>(from));
        next.push_back(member);
      }
      break;
    case 3:  // shuffled
      std::shuffle(next.begin(), next.end(), rng);
      break;
    case 4:  // a member replaced by an outsider
      if (!next.empty()) next[below(next.size())] = outsider(next);
      break;
    case 5:  // an outsider put in front
      next.insert(next.begin(), outsider(next));
      break;
    case 6:  // unchanged
      break;
    default:  // growth by one to three members
      for (std::size_t added = below(3) + 1; added > 0 && next.size() < largest; --added) {
        next.push_back(outsider(next));
      }
      break;
  }
  return next;
}

struct WalkCase {
  std::string name;
  std::size_t n, m;
  std::size_t largest_support;
  std::size_t steps;
  int workers;
  std::uint64_t seed;
};

void PrintTo(const WalkCase& param, std::ostream* out) { *out << param.name; }

class GramCacheWalkTest : public ::testing::TestWithParam<WalkCase> {};

// Restores the default worker count however the test ends.
struct WorkerCountGuard {
  ~WorkerCountGuard() { tarn::parallel::set_worker_count(0); }
};

// After every step of the walk the block has the bits of the rebuilding cache, whatever
// survived, on any number of workers; dense_z is never asked by a sync that only drops members.
TEST_P(GramCacheWalkTest, EveryStepHasTheBitsOfARebuild) {
  const WalkCase& param = GetParam();
  const WorkerCountGuard guard;
  tarn::parallel::set_worker_count(param.workers);
  const tarn::testing::Instance instance =
      tarn::testing::random_instance(param.n, param.m, param.seed);
  CountingKinship kinship(tarn::view_of(instance.z), instance.s, true);
  RebuildingCache reference(instance.z, instance.s);
  GramCache cache;
  std::mt19937_64 rng(param.seed);
  const double ridges[] = {1e-3, 1e-3, 1e-3, 0.5, 0.0, -0.0};
  Support support;
  for (std::size_t step = 0; step < param.steps; ++step) {
    const Support next = next_support(support, param.n, param.largest_support, rng);
    const double ridge = ridges[rng() % 6];
    const std::size_t calls_before = kinship.dense_z_calls;
    cache.sync(kinship, next, ridge);
    reference.sync(next, ridge);
    SCOPED_TRACE("step " + std::to_string(step) + ", support of " + std::to_string(next.size()));
    ASSERT_EQ(cache.members(), next);
    expect_same_block(cache.block(), reference.block());
    ASSERT_LE(kinship.dense_z_calls - calls_before, 1u);
    if (is_subsequence(next, support)) {
      ASSERT_EQ(kinship.dense_z_calls, calls_before);
    }
    if (step % 16 == 0) {
      ASSERT_EQ(cache.z_rows(), rows_of(instance.z, next));
    }
    support = next;
  }
  EXPECT_EQ(kinship.gram_calls, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Walks, GramCacheWalkTest,
    ::testing::Values(
        // Supports of up to five panels of rows, on one and on several workers.
        WalkCase{"short_rows_one_worker", 60, 37, 40, 400, 1, 11},
        WalkCase{"short_rows_four_workers", 60, 37, 40, 400, 4, 12},
        // Rows long enough that the copies and the dot products are split into many chunks.
        WalkCase{"long_rows_three_workers", 50, 6000, 36, 60, 3, 13},
        WalkCase{"no_markers", 12, 0, 9, 100, 2, 14}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return info.param.name; });

// --- NaN payloads -----------------------------------------------------------------------------

double nan_with_payload(std::uint64_t payload) {
  const std::uint64_t pattern = 0x7ff8000000000000ULL | payload;
  double value;
  std::memcpy(&value, &pattern, sizeof value);
  return value;
}

// Which NaN an entry carries is decided by operand order: the payload of the first operand
// wins when both are NaN. Every entry takes the later member's value as the first factor and
// the running sum as the first term; off the diagonal the sum is the first factor of the
// scaling, on it the scaled sum of squares is the first term before the ridge. The rows here
// hold NaNs of different payloads at the same markers, and s and the ridge are NaNs too, so
// every one of those choices shows in some entry: a kept entry, a recomputed one and a new one.
TEST(GramCacheNanPayloads, FollowTheOperandOrder) {
  const double n1 = nan_with_payload(1), n2 = nan_with_payload(2), n3 = nan_with_payload(3);
  const double n4 = nan_with_payload(4);
  const Matrix z = tarn::testing::z_from_rows({{n1, n3, 1.0}, {n2, n4, 1.0}, {1.0, 1.0, 1.0}});
  CountingKinship kinship(tarn::view_of(z), nan_with_payload(7), true);
  const double ridge = nan_with_payload(9);
  GramCache cache;
  cache.sync(kinship, {0, 1, 2}, ridge);
  // (0, 1): the later row's NaN at marker 0 (payload 2) starts the sum, which then wins over
  // the product of marker 1 and over 1/s. (2, 2): a finite sum of squares times NaN 1/s, which
  // wins over the NaN ridge.
  const std::uint64_t first_block[3][3] = {{1, 2, 1}, {2, 2, 2}, {1, 2, 7}};
  for (Eigen::Index i = 0; i < 3; ++i) {
    for (Eigen::Index j = 0; j < 3; ++j) {
      const std::uint64_t expected = first_block[i][j];
      EXPECT_EQ(bits(cache.block()(i, j)), bits(nan_with_payload(expected))) << i << ", " << j;
    }
  }
  // Members 1 and 0 swap places: their entry is recomputed with candidate 0 as the later row.
  // Member 2 stays after both, so its entries are kept.
  cache.sync(kinship, {1, 0, 2}, ridge);
  const std::uint64_t second_block[3][3] = {{2, 1, 2}, {1, 1, 1}, {2, 1, 7}};
  for (Eigen::Index i = 0; i < 3; ++i) {
    for (Eigen::Index j = 0; j < 3; ++j) {
      const std::uint64_t expected = second_block[i][j];
      EXPECT_EQ(bits(cache.block()(i, j)), bits(nan_with_payload(expected))) << i << ", " << j;
    }
  }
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

// The gram route keeps its own rules: a growth step per new member with one dense_z call each
// and one gram call per entry, and a rebuild from empty for anything but an extension.
struct GramRouteCase {
  std::string name;
  Support before, after;
  std::size_t dense_z_calls, gram_calls;  // by the second sync
};

void PrintTo(const GramRouteCase& param, std::ostream* out) { *out << param.name; }

class GramRouteTransitionTest : public ::testing::TestWithParam<GramRouteCase> {};

TEST_P(GramRouteTransitionTest, CallsPerGrowthStepAndRebuildsOnChange) {
  const GramRouteCase& param = GetParam();
  const tarn::testing::Instance instance = tarn::testing::random_instance(9, 13, 29);
  CountingKinship kinship(tarn::view_of(instance.z), instance.s, false);
  const DenseZ reference(tarn::view_of(instance.z), instance.s);
  GramCache cache;
  cache.sync(kinship, param.before, 0.25);
  const std::size_t dense_before = kinship.dense_z_calls, gram_before = kinship.gram_calls;
  cache.sync(kinship, param.after, 0.25);

  EXPECT_EQ(kinship.dense_z_calls - dense_before, param.dense_z_calls);
  EXPECT_EQ(kinship.gram_calls - gram_before, param.gram_calls);
  EXPECT_EQ(cache.members(), param.after);
  EXPECT_TRUE(cache.z_rows().empty());
  const std::size_t p = param.after.size();
  ASSERT_EQ(cache.block().rows(), static_cast<Eigen::Index>(p));
  for (std::size_t a = 0; a < p; ++a) {
    for (std::size_t b = 0; b < p; ++b) {
      const std::size_t first = std::min(a, b), second = std::max(a, b);
      EXPECT_EQ(bits(cache.block()(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b))),
                bits(reference.gram(param.after[first], param.after[second], 0.25)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, GramRouteTransitionTest,
    ::testing::Values(GramRouteCase{"append_one", {3, 5}, {3, 5, 7}, 1, 3},
                      GramRouteCase{"unchanged", {3, 5, 7}, {3, 5, 7}, 0, 0},
                      GramRouteCase{"last_removed", {3, 5, 7}, {3, 5}, 2, 3},
                      GramRouteCase{"reseeded_onto_a_member", {3, 5, 7}, {5}, 1, 1},
                      GramRouteCase{"reordered", {3, 5}, {5, 3}, 2, 3},
                      GramRouteCase{"member_replaced", {3, 5}, {3, 6}, 2, 3},
                      GramRouteCase{"emptied", {3, 5}, {}, 0, 0}),
    [](const ::testing::TestParamInfo<GramRouteCase>& info) { return info.param.name; });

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
  cache.sync(kinship, {3, 5}, 0.1);
  try {
    cache.sync(kinship, {5, 3, 8}, 0.1);
    FAIL() << "no InternalFailure";
  } catch (const tarn::InternalFailure& failure) {
    EXPECT_STREQ(failure.what(), "Gram cache: candidate index 8 out of range for 8 rows");
  }
  // Nothing half-updated is left behind: the cache starts again from empty.
  EXPECT_TRUE(cache.members().empty());
  EXPECT_EQ(cache.block().rows(), 0);
  cache.sync(kinship, {5, 3}, 0.1);
  expect_same_block(cache.block(), dense_route_block(instance.z, instance.s, {5, 3}, 0.1));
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
