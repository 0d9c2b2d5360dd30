// Fuzz target for the four solver entry points. One input encodes one problem (front to back,
// every field one byte or one value of fuzz_bytes.hpp):
//
//   mode       >= 0xF0: broken-precondition mode (lists and view of the wrong length, below)
//   n, m       each byte % 13
//   layout     % 5: 0 column-major as the extension module hands it over (no storage at all when
//              n or m is 0; with n = 0 the column count is then taken from the next 8 bytes),
//              1 column-major with a padded column stride, 2 row-major, 3 row-major with a
//              padded row stride, 4 neither stride 1 (rows interleaved with padding); the
//              padding is 1 + (layout / 5) % 3 entries
//   [broken mode: view rows byte % (n + 3), caps length byte % (n + 2), male length % (n + 2)]
//   rows       per row of the view: a flag byte (odd: a copy of row (flag / 2) % i), else m values
//   s, ridge, b (n values), k, tol, max_iter (byte % 201), caps (values), male (raw bytes)
//   repeat     byte % 5: the call that is made a second time and must give the same bits
//
// The sexed loop is also run through a Kinship of its own that never answers dense_z, so that
// the Gram cache takes its gram route; in broken-precondition mode that Kinship answers dense_z
// on every other call instead, which the cache must notice.
//
// Every call must return an outcome whose shape holds (c has n entries, support ascending,
// unique and in range, the counts and the status within their bounds, the support of a MaxIter
// exit exactly the contributions above tol, nothing outside the support after Solved). No
// exception may escape, except an InternalFailure in broken-precondition mode: the core has to
// notice a list shorter than n or a view of the wrong height, never read past either.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_bytes.hpp"
#include "tarn/internal_failure.hpp"
#include "tarn/matrix.hpp"
#include "tarn/packed.hpp"
#include "tarn/support_first.hpp"

namespace {

using tarn::GenotypeView;
using tarn::fuzz::ByteReader;
using tarn::support_first::OutcomeStatus;
using tarn::support_first::SupportFirstOutcome;

constexpr std::size_t kLargestDimension = 12;
constexpr std::uint32_t kLargestMaxIter = 200;
constexpr std::uint8_t kBrokenModeFrom = 0xF0;

enum class Variant { Plain, Capped, Sexed, SexedCapped, SexedGramRoute };
constexpr int kVariants = 5;

const char* name_of(Variant variant) {
  switch (variant) {
    case Variant::Plain:
      return "solve";
    case Variant::Capped:
      return "solve_capped";
    case Variant::Sexed:
      return "solve_sexed";
    case Variant::SexedCapped:
      return "solve_sexed_capped";
    case Variant::SexedGramRoute:
      return "solve_sexed_impl (gram route)";
  }
  return "?";
}

[[noreturn]] void violated(Variant variant, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", name_of(variant), what.c_str());
  std::abort();
}

struct Problem {
  bool broken = false;
  std::size_t n = 0;
  std::vector<double> storage;  // exactly as long as the view needs, so ASan sees any overrun
  GenotypeView view;
  double s = 0.0, ridge = 0.0, k = 0.0, tol = 0.0;
  std::vector<double> b, caps;
  std::vector<std::uint8_t> male;
  std::uint32_t max_iter = 0;
};

Problem decode(ByteReader& in) {
  Problem problem;
  problem.broken = in.byte() >= kBrokenModeFrom;
  const std::size_t n = in.byte() % (kLargestDimension + 1);
  const std::size_t m = in.byte() % (kLargestDimension + 1);
  const std::uint8_t layout = in.byte();
  problem.n = n;

  std::size_t rows = n, caps_length = n, male_length = n;
  if (problem.broken) {
    rows = in.byte() % (n + 3);
    caps_length = in.byte() % (n + 2);
    male_length = in.byte() % (n + 2);
  }

  // The entries first, row by row, then laid out as the view describes them.
  std::vector<double> entries(rows * m);
  for (std::size_t i = 0; i < rows; ++i) {
    const std::uint8_t flag = in.byte();
    if (i > 0 && (flag & 1) != 0) {
      const std::size_t original = (flag >> 1) % i;
      for (std::size_t k = 0; k < m; ++k) entries[i * m + k] = entries[original * m + k];
      continue;
    }
    for (std::size_t k = 0; k < m; ++k) entries[i * m + k] = in.value();
  }

  GenotypeView& view = problem.view;
  view.rows = rows;
  view.cols = m;
  const std::size_t pad = 1 + (layout / 5) % 3;
  switch (layout % 5) {
    case 0:
      view.row_stride = 1;
      view.col_stride = static_cast<std::ptrdiff_t>(rows);
      if (n == 0 && rows == 0 && m == 0) {
        // An empty problem may claim any number of markers; no entry of it is ever read.
        std::uint64_t cols = 0;
        for (int shift = 0; shift < 64; shift += 8) cols |= std::uint64_t{in.byte()} << shift;
        view.cols = static_cast<std::size_t>(cols);
      }
      if (rows != 0 && m != 0) problem.storage.resize(rows * m);
      break;
    case 1:
      view.row_stride = 1;
      view.col_stride = static_cast<std::ptrdiff_t>(rows + pad);
      break;
    case 2:
      view.row_stride = static_cast<std::ptrdiff_t>(m);
      view.col_stride = 1;
      break;
    case 3:
      view.row_stride = static_cast<std::ptrdiff_t>(m + pad);
      view.col_stride = 1;
      break;
    default:
      view.row_stride = static_cast<std::ptrdiff_t>(1 + pad);
      view.col_stride = static_cast<std::ptrdiff_t>((1 + pad) * rows + pad);
      break;
  }
  if (layout % 5 != 0 && rows != 0 && m != 0) {
    // Up to the last entry and no further, so that even the padding after it is not there.
    problem.storage.resize(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(rows - 1) *
                                                        view.row_stride +
                                                    static_cast<std::ptrdiff_t>(m - 1) *
                                                        view.col_stride) +
                           1);
  }
  view.data = problem.storage.empty() ? nullptr : problem.storage.data();
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t k = 0; k < m; ++k) {
      problem.storage[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) * view.row_stride +
                                               static_cast<std::ptrdiff_t>(k) * view.col_stride)] =
          entries[i * m + k];
    }
  }

  problem.s = in.value();
  problem.ridge = in.value();
  for (std::size_t i = 0; i < n; ++i) problem.b.push_back(in.value());
  problem.k = in.value();
  problem.tol = in.value();
  problem.max_iter = in.byte() % (kLargestMaxIter + 1);
  for (std::size_t i = 0; i < caps_length; ++i) problem.caps.push_back(in.value());
  for (std::size_t i = 0; i < male_length; ++i) problem.male.push_back(in.byte());
  return problem;
}

// G through DenseZ's products and single entries, without the dense view: the Gram cache then
// fills its block from gram(). A fickle one answers dense_z on every other call, the broken
// Kinship that the cache must refuse rather than read rows it never copied.
class GramRouteKinship final : public tarn::packed::Kinship {
 public:
  GramRouteKinship(const GenotypeView& z, double s, bool fickle) : dense_(z, s), fickle_(fickle) {}

  std::size_t dim() const override { return dense_.dim(); }
  std::vector<double> matvec(const std::vector<double>& v, double ridge) const override {
    return dense_.matvec(v, ridge);
  }
  double gram(std::size_t i, std::size_t j, double ridge) const override {
    return dense_.gram(i, j, ridge);
  }
  std::optional<tarn::packed::DenseGenotypes> dense_z() const override {
    if (fickle_ && (calls_++ % 2) == 1) return dense_.dense_z();
    return std::nullopt;
  }

 private:
  tarn::support_first::DenseZ dense_;
  bool fickle_;
  mutable std::size_t calls_ = 0;
};

SupportFirstOutcome run(Variant variant, const Problem& p) {
  namespace sf = tarn::support_first;
  switch (variant) {
    case Variant::Plain:
      return sf::solve(p.view, p.s, p.ridge, p.b, p.k, p.max_iter, p.tol);
    case Variant::Capped:
      return sf::solve_capped(p.view, p.s, p.ridge, p.b, p.caps, p.k, p.max_iter, p.tol);
    case Variant::Sexed:
      return sf::solve_sexed(p.view, p.s, p.ridge, p.b, p.male, p.k, p.max_iter, p.tol);
    case Variant::SexedCapped:
      return sf::solve_sexed_capped(p.view, p.s, p.ridge, p.b, p.male, p.caps, p.k, p.max_iter,
                                    p.tol);
    case Variant::SexedGramRoute: {
      const GramRouteKinship kinship(p.view, p.s, p.broken);
      return sf::solve_sexed_impl(kinship, p.ridge, p.b, p.male, p.k, p.max_iter, p.tol);
    }
  }
  std::abort();
}

// Whether the variant stops before its first pass: n = 0, or a sexed variant without a male or
// without a female candidate.
bool stops_at_once(Variant variant, const Problem& p) {
  if (p.n == 0) return true;
  if (variant == Variant::Plain || variant == Variant::Capped) return false;
  bool any_male = false, any_female = false;
  for (std::size_t i = 0; i < p.n && i < p.male.size(); ++i) {
    (p.male[i] != 0 ? any_male : any_female) = true;
  }
  return !any_male || !any_female;
}

void check_outcome(Variant variant, const Problem& p, const SupportFirstOutcome& out) {
  const std::size_t n = p.n;
  if (out.c.size() != n) {
    violated(variant, "c has " + std::to_string(out.c.size()) + " entries for n = " +
                          std::to_string(n));
  }
  for (std::size_t i = 0; i < out.support.size(); ++i) {
    if (out.support[i] >= n) violated(variant, "support index out of range");
    if (i > 0 && out.support[i - 1] >= out.support[i]) {
      violated(variant, "support not strictly ascending");
    }
  }
  const auto status = static_cast<std::uint8_t>(out.status);
  if (status > 1) violated(variant, "status byte " + std::to_string(status));
  if (out.iterations > p.max_iter) violated(variant, "more passes than max_iter");
  // At most one product per pass for the at-cap contribution, one for the accept step or the
  // fallback entry, and one at a MaxIter exit.
  if (out.products > 2 * std::uint64_t{p.max_iter} + 1) violated(variant, "too many products");

  if (stops_at_once(variant, p)) {
    if (out.status != OutcomeStatus::MaxIter || out.iterations != 0 || out.products != 0 ||
        !out.support.empty()) {
      violated(variant, "an immediate stop that did more than stop");
    }
    for (const double c : out.c) {
      if (c != 0.0) violated(variant, "an immediate stop with a non-zero contribution");
    }
    return;
  }

  if (out.status == OutcomeStatus::MaxIter) {
    if (out.iterations != p.max_iter) violated(variant, "MaxIter exit without max_iter passes");
    if (out.products == 0) violated(variant, "MaxIter exit without its product");
    std::vector<std::size_t> above_tol;
    for (std::size_t j = 0; j < n; ++j) {
      if (out.c[j] > p.tol) above_tol.push_back(j);
    }
    if (above_tol != out.support) violated(variant, "MaxIter support is not {j : c_j > tol}");
  } else {
    if (out.iterations == 0) violated(variant, "Solved without a pass");
    std::size_t next = 0;
    for (std::size_t j = 0; j < n; ++j) {
      if (next < out.support.size() && out.support[next] == j) {
        ++next;
        continue;
      }
      if (out.c[j] != 0.0) violated(variant, "Solved with a contribution outside the support");
    }
  }
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool identical(const SupportFirstOutcome& a, const SupportFirstOutcome& b) {
  if (a.c.size() != b.c.size() || a.support != b.support) return false;
  for (std::size_t i = 0; i < a.c.size(); ++i) {
    if (!same_bits(a.c[i], b.c[i])) return false;
  }
  return same_bits(a.gain, b.gain) && same_bits(a.quad, b.quad) &&
         a.iterations == b.iterations && a.products == b.products && a.status == b.status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  const Problem problem = decode(in);
  const auto repeated = static_cast<Variant>(in.byte() % kVariants);

  for (const Variant variant : {Variant::Plain, Variant::Capped, Variant::Sexed,
                                Variant::SexedCapped, Variant::SexedGramRoute}) {
    try {
      const SupportFirstOutcome outcome = run(variant, problem);
      check_outcome(variant, problem, outcome);
      if (variant == repeated && !identical(outcome, run(variant, problem))) {
        violated(variant, "a second call on the same input gave different bits");
      }
    } catch (const tarn::InternalFailure& failure) {
      if (!problem.broken) violated(variant, std::string("InternalFailure: ") + failure.what());
    } catch (const std::exception& failure) {
      violated(variant, std::string("exception escaped: ") + failure.what());
    }
  }
  return 0;
}
