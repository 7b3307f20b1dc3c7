#include "huge_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace zembrel {
namespace {

constexpr std::uintptr_t kHugePageBytes = std::uintptr_t{2} << 20;
// Below this the page faults saved do not matter.
constexpr std::size_t kMinAdvisedBytes = 4 * (std::size_t{1} << 20);
// Released at least this much at a time: a long recording takes a few hundred calls.
constexpr std::uintptr_t kMinReleasedBytes = std::uintptr_t{16} << 20;

std::uintptr_t page_up(std::uintptr_t at) noexcept { return (at + kHugePageBytes - 1) & ~(kHugePageBytes - 1); }
std::uintptr_t page_down(std::uintptr_t at) noexcept { return at & ~(kHugePageBytes - 1); }

}  // namespace

void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes < kMinAdvisedBytes) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Only whole huge pages inside the buffer: the advice never reaches a neighbour's memory.
  const std::uintptr_t first = page_up(begin);
  const std::uintptr_t last = page_down(begin + bytes);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

LeadingPageRelease::LeadingPageRelease(void* data, std::size_t bytes) noexcept
    : begin_(reinterpret_cast<std::uintptr_t>(data)),
      released_(page_up(begin_)),
      last_page_(page_down(begin_ + bytes)) {}

void LeadingPageRelease::done_before(std::size_t offset) noexcept {
#if defined(__linux__) && defined(MADV_DONTNEED)
  // The pages stay mapped and the allocator's own bytes around the buffer are never reached.
  const std::uintptr_t end = std::min(page_down(begin_ + offset), last_page_);
  if (end < released_ + kMinReleasedBytes) return;
  if (::madvise(reinterpret_cast<void*>(released_), end - released_, MADV_DONTNEED) == 0) released_ = end;
#else
  (void)offset;
#endif
}

}  // namespace zembrel
