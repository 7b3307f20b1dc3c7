// Long sample buffers backed by huge pages where the system offers them: filling the samples of
// a long recording then takes a few dozen page faults instead of tens of thousands. And a
// buffer read from start to end handed back to the system as its reader moves on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zembrel {

// Advice for the whole 2 MiB pages inside a buffer nothing has touched yet; buffers of a few
// MiB or less, failures and systems without the advice change nothing.
void advise_huge_pages(const void* data, std::size_t bytes) noexcept;

// Room for `count` values, advised before the first of them is written.
template <class T, class Allocator>
void reserve_huge(std::vector<T, Allocator>& values, std::size_t count) {
  values.reserve(count);
  advise_huge_pages(values.data(), values.capacity() * sizeof(T));
}

// Hands back the pages of a buffer its owner reads from start to end and then drops: whole
// 2 MiB pages inside it, some MiB at a time, which read as zeros afterwards. The peak memory
// of a long recording's transform then falls as its frames pass.
class LeadingPageRelease {
 public:
  LeadingPageRelease(void* data, std::size_t bytes) noexcept;
  // Nothing before byte `offset` is read again.
  void done_before(std::size_t offset) noexcept;

 private:
  std::uintptr_t begin_;
  std::uintptr_t released_;
  std::uintptr_t last_page_;
};

}  // namespace zembrel
