// Random problems of the kinds where the closed forms meet degenerate systems: values of b tied
// on the support, duplicated genotype rows (a singular or near-singular G), one to four
// candidates, and no ridge at all. Each is drawn from a fixed seed, with every input a solver
// variant may take, so that the same problem can be put to all four.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "test_instances.hpp"

namespace tarn::testing {

enum class Degeneracy { TiedValues, DuplicatedRows, TinyN, RidgeZero };

inline std::string name_of(Degeneracy kind) {
  switch (kind) {
    case Degeneracy::TiedValues:
      return "TiedValues";
    case Degeneracy::DuplicatedRows:
      return "DuplicatedRows";
    case Degeneracy::TinyN:
      return "TinyN";
    case Degeneracy::RidgeZero:
      return "RidgeZero";
  }
  return "Unknown";
}

inline void PrintTo(Degeneracy kind, std::ostream* out) { *out << name_of(kind); }

struct DegenerateProblem {
  tarn::Matrix z;  // n x m, column-major
  double s = 1.0;
  double ridge = 0.0;
  std::vector<double> b;
  std::vector<std::uint8_t> male;  // both sexes present whenever n >= 2
  std::vector<double> caps;        // summing to well above 1 overall and above 1/2 per sex
  double k = 0.0;
};

// Every kind draws n, m and the genotypes through random_instance, then makes its own
// degeneracy:
//   - TiedValues: b takes one, two or three integer levels; ridge 1e-6, 1e-3 or 1e-2;
//   - DuplicatedRows: duplicated rows (below); ridge 0, 1e-6, 1e-3 or 1e-2;
//   - TinyN: one to four candidates and one to eight markers, with duplicated rows; ridge 0,
//     1e-6 or 1e-2;
//   - RidgeZero: ridge 0, with fewer markers than candidates half the time and duplicated rows
//     half the time (G singular either way).
// k is mostly a fraction (0.01 to 1.21) of the largest diagonal entry of G, sometimes a fraction
// of the smallest (no single candidate fits), and now and then negative (nothing fits).
inline DegenerateProblem degenerate_problem(Degeneracy kind, std::uint64_t seed) {
  std::mt19937_64 rng(1000003 * (static_cast<std::uint64_t>(kind) + 1) + seed);
  const auto pick = [&](std::uint64_t count) { return static_cast<std::size_t>(rng() % count); };

  const std::size_t n = kind == Degeneracy::TinyN ? 1 + pick(4) : 3 + pick(22);
  std::size_t m = 2 + pick(40);
  if (kind == Degeneracy::TinyN) m = 1 + pick(8);
  if (kind == Degeneracy::RidgeZero && pick(2) == 0) m = 1 + pick(n);
  Instance drawn = random_instance(n, m, rng());

  DegenerateProblem problem;
  problem.s = drawn.s;
  problem.b = drawn.b;
  // About a third of the rows copy an earlier one, one in four of them negated (as dependent as
  // a copy: without a ridge G is singular either way), each with the b of its original half the
  // time.
  const auto duplicate_rows = [&] {
    for (std::size_t i = 1; i < n; ++i) {
      if (pick(3) != 0) continue;
      const Eigen::Index original = static_cast<Eigen::Index>(pick(i));
      const double sign = pick(4) == 0 ? -1.0 : 1.0;
      drawn.z.row(static_cast<Eigen::Index>(i)) = sign * drawn.z.row(original);
      if (pick(2) == 0) problem.b[i] = problem.b[static_cast<std::size_t>(original)];
    }
  };
  switch (kind) {
    case Degeneracy::TiedValues: {
      const std::size_t levels = 1 + pick(3);
      for (double& value : problem.b) value = static_cast<double>(pick(levels));
      problem.ridge = std::vector<double>{1e-6, 1e-3, 1e-2}[pick(3)];
      break;
    }
    case Degeneracy::DuplicatedRows:
      duplicate_rows();
      problem.ridge = std::vector<double>{0.0, 1e-6, 1e-3, 1e-2}[pick(4)];
      break;
    case Degeneracy::TinyN:
      duplicate_rows();
      problem.ridge = std::vector<double>{0.0, 1e-6, 1e-2}[pick(3)];
      break;
    case Degeneracy::RidgeZero:
      if (pick(2) == 0) duplicate_rows();
      problem.ridge = 0.0;
      break;
  }
  problem.z = std::move(drawn.z);

  problem.male.resize(n);
  for (std::uint8_t& sex : problem.male) sex = static_cast<std::uint8_t>(rng() & 1u);
  if (n >= 2 && std::all_of(problem.male.begin(), problem.male.end(),
                            [&](std::uint8_t sex) { return sex == problem.male[0]; })) {
    problem.male[pick(n)] ^= 1u;
  }

  // Caps of (1 + 3u) / n (each sex holds about n / 2 candidates, so about 1.25 per sex), or
  // all tied at 2.5 / n.
  const bool tied_caps = pick(3) == 0;
  problem.caps.resize(n);
  for (double& cap : problem.caps) {
    const double share = tied_caps ? 2.5 : 1.0 + 3.0 * uniform01(rng);
    cap = std::min(1.0, share / static_cast<double>(n));
  }

  const tarn::Matrix g = explicit_g(problem.z, problem.s, problem.ridge);
  const double fraction = uniform01(rng);
  switch (pick(20)) {
    case 0:
      problem.k = -0.01 * g.diagonal().maxCoeff();
      break;
    case 1:
    case 2:
      problem.k = (0.05 + 0.9 * fraction) * g.diagonal().minCoeff();
      break;
    default:
      problem.k = (0.01 + 1.2 * fraction) * g.diagonal().maxCoeff();
      break;
  }
  return problem;
}

}  // namespace tarn::testing
