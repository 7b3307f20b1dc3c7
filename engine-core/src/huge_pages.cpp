#include "huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace zembrel {
namespace {

constexpr std::uintptr_t kHugePageBytes = std::uintptr_t{2} << 20;
// Below this the page faults saved do not matter.
constexpr std::size_t kMinAdvisedBytes = 4 * (std::size_t{1} << 20);

}  // namespace

void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes < kMinAdvisedBytes) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Only whole huge pages inside the buffer: the advice never reaches a neighbour's memory.
  const std::uintptr_t first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePageBytes - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace zembrel
