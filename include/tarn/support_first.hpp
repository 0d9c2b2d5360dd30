// The contribution solver: maximise b^T c subject to the sum constraint(s), c >= 0 (and caps),
// and c^T G c <= k, with G = Z Z^T / s + ridge I reached only through a Kinship.
//
// Every entry point borrows its inputs read-only for the call and returns its outcome by value;
// none has an error result. Broken invariants (an index out of range, a matrix that cannot be
// allocated) throw tarn::InternalFailure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tarn/matrix.hpp"
#include "tarn/packed.hpp"

namespace tarn::support_first {

// G v for the genotype view z and scale s: (Z (Z^T v)) / s + ridge v, with the sparse path
// for v of few non-zeros (4 nnz <= n). `v` must hold at least z.rows entries.
std::vector<double> g_matvec(const GenotypeView& z, double s, const std::vector<double>& v,
                             double ridge);

// The dense Kinship: a borrowed genotype view plus the scale s. Owns nothing.
class DenseZ final : public packed::Kinship {
 public:
  DenseZ(const GenotypeView& z, double s) : z_(z), s_(s) {}

  std::size_t dim() const override { return z_.rows; }
  std::vector<double> matvec(const std::vector<double>& v, double ridge) const override {
    return g_matvec(z_, s_, v, ridge);
  }
  double gram(std::size_t i, std::size_t j, double ridge) const override;
  std::optional<packed::DenseGenotypes> dense_z() const override {
    return packed::DenseGenotypes{z_, s_};
  }

 private:
  GenotypeView z_;
  double s_;
};

// The genotype rows held by the Gram cache, `length` (m) doubles each, in slots grouped into
// panels of eight: panel P holds slots 8P to 8P + 7, marker after marker, so that the eight
// values of one marker sit side by side. `values` holds `slots` slots, whole panels.
struct GenotypeRowPanels {
  std::vector<double> values;
  std::size_t length = 0;
  std::size_t slots = 0;
};

// G restricted to the current support, kept from pass to pass.
//
// Dense route (the Kinship answers dense_z): the cache holds every member's genotype row, in a
// slot that it keeps for as long as it is a member, and its diagonal entry without the ridge. A
// support that extends the members gets a row and column per new member; any other support keeps
// what survives: the rows of members still present and each entry between two of them whose
// relative order is unchanged (recomputing it would give the same bits), their diagonal taking
// this call's ridge as a rebuild would. Every other entry is one dot product of two held rows,
// the later member's first, summed in marker order from -0.0, times 1/s; a diagonal entry is 1/s
// times the row's sum of squares plus the ridge. New members' rows go to the lowest free slots.
// A sync that computes any entry calls dense_z once, one that only keeps and drops members not
// at all.
//
// Gram route (dense_z answers nothing): every entry comes from Kinship::gram, one growth step per
// new member, each calling dense_z once; a support that is not an extension of the members is
// rebuilt from empty.
//
// On both routes an extension keeps the cached entries as they are: a later ridge reaches only
// new rows and columns. One cache serves one Kinship and its view for its whole life.
class GramCache {
 public:
  GramCache();

  // Afterwards members() equals `support` and block() is G restricted to it, in support order,
  // ridge on the diagonal, symmetric entry by entry. Uses only kinship.dense_z() and
  // kinship.gram(). A broken invariant (an index beyond the view's rows, a Kinship that answers
  // dense_z after answering nothing) throws InternalFailure and leaves the cache empty.
  void sync(const packed::Kinship& kinship, const std::vector<std::size_t>& support,
            double ridge);

  const std::vector<std::size_t>& members() const { return members_; }
  // A copy of the held genotype rows in member order, m doubles each; empty on the gram route.
  std::vector<double> z_rows() const;
  const Matrix& block() const { return block_; }

 private:
  void clear();
  void update(const packed::Kinship& kinship, const std::vector<std::size_t>& support,
              double ridge);
  void sync_dense(const packed::DenseGenotypes& dense, const std::vector<std::size_t>& support,
                  const std::vector<std::size_t>& source, const std::vector<bool>& computes,
                  bool extension, double ridge);
  void assemble(const std::vector<std::size_t>& support, const std::vector<std::size_t>& source,
                bool extension, double ridge, double inv_s, const Matrix& sums,
                const std::vector<std::size_t>& sums_column,
                const std::vector<std::size_t>& slots);
  void grow_through_gram(const packed::Kinship& kinship, const std::vector<std::size_t>& support,
                         double ridge);

  std::vector<std::size_t> members_;
  GenotypeRowPanels rows_;
  std::vector<std::size_t> slots_;      // each member's slot in rows_; empty on the gram route
  std::vector<double> scaled_squares_;  // (1/s) times each member's sum of squares
  Matrix block_;
};

// The real roots of a x^2 + b x + c, coefficients negligible against the others treated as
// zero, in a fixed order: for a > 0 the larger root first, for a < 0 the smaller.
std::vector<double> solve_quadratic(double a, double b, double c);

enum class OutcomeStatus : std::uint8_t { Solved = 0, MaxIter = 1 };

struct SupportFirstOutcome {
  std::vector<double> c;              // n contributions
  std::vector<std::size_t> support;   // ascending candidate indices
  double gain = 0.0;                  // b^T c
  double quad = 0.0;                  // c^T G c, ridge included
  std::uint32_t iterations = 0;       // passes begun; max_iter after every MaxIter exit
  std::uint32_t products = 0;         // products of G with a vector
  OutcomeStatus status = OutcomeStatus::MaxIter;
};

// The plain problem: sum c = 1, c >= 0, c^T G c <= k. n is the length of b; z has n rows.
SupportFirstOutcome solve(const GenotypeView& z, double s, double ridge,
                          const std::vector<double>& b, double k, std::uint32_t max_iter,
                          double tol);

// With per-candidate caps: 0 <= c_i <= caps_i. caps has n entries.
SupportFirstOutcome solve_capped(const GenotypeView& z, double s, double ridge,
                                 const std::vector<double>& b, const std::vector<double>& caps,
                                 double k, std::uint32_t max_iter, double tol);

// Split by sex: the males' and the females' contributions each sum to 1/2. male[i] is 1 for a
// male and 0 for a female; it has at least n entries.
SupportFirstOutcome solve_sexed(const GenotypeView& z, double s, double ridge,
                                const std::vector<double>& b,
                                const std::vector<std::uint8_t>& male, double k,
                                std::uint32_t max_iter, double tol);

// The sexed loop itself, reaching G only through `kinship`.
SupportFirstOutcome solve_sexed_impl(const packed::Kinship& kinship, double ridge,
                                     const std::vector<double>& b,
                                     const std::vector<std::uint8_t>& male, double k,
                                     std::uint32_t max_iter, double tol);

// Split by sex and capped.
SupportFirstOutcome solve_sexed_capped(const GenotypeView& z, double s, double ridge,
                                       const std::vector<double>& b,
                                       const std::vector<std::uint8_t>& male,
                                       const std::vector<double>& caps, double k,
                                       std::uint32_t max_iter, double tol);

}  // namespace tarn::support_first
