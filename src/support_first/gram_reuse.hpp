// What of the Gram cache survives a change of support: which members keep their rows and slots,
// which cached entries stand, and which entries must be computed.
//
// An entry of the block is the dot product of two members' genotype rows with the later member's
// row as the first factor. A cached entry therefore has the bits a recomputation would give when
// both members stay and keep their order; any other entry is computed afresh.
#pragma once

#include <cstddef>
#include <vector>

namespace tarn::support_first::detail {

// Marks a position of the new support whose candidate is not a member.
inline constexpr std::size_t kNoSource = static_cast<std::size_t>(-1);

// Whether `support` begins with every member, in order.
bool extends(const std::vector<std::size_t>& support, const std::vector<std::size_t>& members);

// For each position of `support`, the position of the same candidate among `members`, or
// kNoSource for a candidate that is not a member.
std::vector<std::size_t> sources_of(const std::vector<std::size_t>& support,
                                    const std::vector<std::size_t>& members);

// Whether the cached entry of the positions a < b stands: both were members, in this order.
inline bool kept(const std::vector<std::size_t>& source, std::size_t a, std::size_t b) {
  return source[a] != kNoSource && source[b] != kNoSource && source[a] < source[b];
}

// For each position b, whether some entry (a, b) with a <= b must be computed: the diagonal of a
// newcomer, or an entry that does not stand.
std::vector<bool> positions_to_compute(const std::vector<std::size_t>& source);

// Each position's slot of the row storage: a member keeps its own, a newcomer takes the lowest
// slot that no member of the new support holds. `member_slots` holds the members' slots.
std::vector<std::size_t> slots_for(const std::vector<std::size_t>& source,
                                   const std::vector<std::size_t>& member_slots);

}  // namespace tarn::support_first::detail
