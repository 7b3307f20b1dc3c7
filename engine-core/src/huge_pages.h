// Long sample buffers backed by huge pages where the system offers them: filling the samples of
// a long recording then takes a few dozen page faults instead of tens of thousands.
#pragma once

#include <cstddef>
#include <vector>

namespace zembrel {

// Advice for the whole 2 MiB pages inside a buffer nothing has touched yet; buffers of a few
// MiB or less, failures and systems without the advice change nothing.
void advise_huge_pages(const void* data, std::size_t bytes) noexcept;

// Room for `count` values, advised before the first of them is written.
template <class T>
void reserve_huge(std::vector<T>& values, std::size_t count) {
  values.reserve(count);
  advise_huge_pages(values.data(), values.capacity() * sizeof(T));
}

}  // namespace zembrel
