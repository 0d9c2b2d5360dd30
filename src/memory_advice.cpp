#include "tarn/memory_advice.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace tarn {
namespace {

constexpr std::uintptr_t kHugePageBytes = std::uintptr_t{2} << 20;
// Below this a buffer gains little from huge pages and may share its pages with small
// allocations, whose memory the advice would inflate.
constexpr std::size_t kSmallestAdvised = 4 * kHugePageBytes;

}  // namespace

void advise_huge_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  if (data == nullptr || bytes < kSmallestAdvised) return;
  // Only the huge pages that lie wholly inside the buffer: the advice must not reach memory
  // that belongs to someone else.
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePageBytes - 1);
  if (last <= first) return;
  // Refusal (EINVAL without transparent huge pages, for instance) leaves ordinary pages.
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace tarn
