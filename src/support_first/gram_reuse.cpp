/*
 * Decides what of the Gram cache survives a change of support. sources_of maps each position of
 * the new support to the same candidate's position among the old members. positions_to_compute and
 * slots_for then read only that source vector: the first flags the positions with entries to
 * compute, and the second gives every position a row slot. So sources_of must run before either of
 * them.
 */
#include "support_first/gram_reuse.hpp"

#include <algorithm>
#include <utility>

namespace tarn::support_first::detail {

bool extends(const std::vector<std::size_t>& support, const std::vector<std::size_t>& members) {
  // The size test keeps std::equal from reading past the end of support: members {4,7} are
  // extended by {4,7,2}, but not by {7,4} or by {4}.
  return support.size() >= members.size() &&
         std::equal(members.begin(), members.end(), support.begin());
}

std::vector<std::size_t> sources_of(const std::vector<std::size_t>& support,
                                    const std::vector<std::size_t>& members) {
  std::vector<std::pair<std::size_t, std::size_t>> by_candidate;  // (candidate, position)
  by_candidate.reserve(members.size());
  for (std::size_t position = 0; position < members.size(); ++position) {
    by_candidate.emplace_back(members[position], position);
  }
  // Sorting the pairs lets lower_bound search by candidate, and pairing with position 0 lands on
  // the first pair for that candidate. Members {9,3} and support {3,5,9} give the pairs
  // {(3,1),(9,0)} and the sources {1, kNoSource, 0}.
  std::sort(by_candidate.begin(), by_candidate.end());
  std::vector<std::size_t> source(support.size(), kNoSource);
  for (std::size_t position = 0; position < support.size(); ++position) {
    const auto found = std::lower_bound(by_candidate.begin(), by_candidate.end(),
                                        std::make_pair(support[position], std::size_t{0}));
    if (found != by_candidate.end() && found->first == support[position]) {
      source[position] = found->second;
    }
  }
  return source;
}

std::vector<bool> positions_to_compute(const std::vector<std::size_t>& source) {
  std::vector<bool> computes(source.size(), false);
  // While every position before b is a member in its old order, and all of them came before b's
  // old position, nothing of b needs a scan: the usual case of a drop step or an extension.
  bool any_new_before = false;
  std::size_t after_latest_source = 0;
  for (std::size_t b = 0; b < source.size(); ++b) {
    if (source[b] == kNoSource) {
      computes[b] = true;
      any_new_before = true;
      continue;
    }
    // An example of a broken old order: sources {1,0} reach b = 1 with after_latest_source at 2,
    // which is greater than 0, and the scan finds that (0,1) is not kept.
    if (any_new_before || after_latest_source > source[b]) {
      for (std::size_t a = 0; a < b && !computes[b]; ++a) computes[b] = !kept(source, a, b);
    }
    after_latest_source = std::max(after_latest_source, source[b] + 1);
  }
  return computes;
}

std::vector<std::size_t> slots_for(const std::vector<std::size_t>& source,
                                   const std::vector<std::size_t>& member_slots) {
  std::vector<bool> taken;
  for (const std::size_t from : source) {
    if (from == kNoSource) continue;
    const std::size_t slot = member_slots[from];
    if (slot >= taken.size()) taken.resize(slot + 1, false);
    taken[slot] = true;
  }
  std::vector<std::size_t> slots(source.size());
  std::size_t free_slot = 0;
  for (std::size_t position = 0; position < source.size(); ++position) {
    if (source[position] != kNoSource) {
      slots[position] = member_slots[source[position]];
      continue;
    }
    while (free_slot < taken.size() && taken[free_slot]) ++free_slot;
    slots[position] = free_slot++;
  }
  return slots;
}

}  // namespace tarn::support_first::detail
