// Vectors whose large storage comes from the process's block cache (block_cache.h) rather than
// the C heap. glibc serves blocks of up to 32 MiB from the calling thread's arena once one such
// block has been freed, and a freed block there stays resident: with batch workers coming and
// going on several threads that is tens of MiB an arena. Small storage stays on the heap.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace zembrel {

// Storage of this size or more is large, and so are the sessions' blocks of this size: glibc's
// own default mmap threshold, what it maps apart from the arenas until a freed block raises it.
inline constexpr std::size_t kLargeBlockBytes = std::size_t{128} << 10;

// AddressSanitizer watches the bounds of its own heap's blocks only: sanitized builds keep every
// buffer there, so that an overrun in an image or a tensor is still caught.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kLargeBlocksFromCache = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kLargeBlocksFromCache = false;
#else
inline constexpr bool kLargeBlocksFromCache = true;
#endif
#else
inline constexpr bool kLargeBlocksFromCache = true;
#endif

constexpr bool from_block_cache(std::size_t bytes) noexcept {
  return kLargeBlocksFromCache && bytes >= kLargeBlockBytes;
}

// A large block of at least `bytes`, 64-byte aligned, or nullptr when the system has none.
void* allocate_large_block(std::size_t bytes) noexcept;
void release_large_block(void* block) noexcept;

template <class T>
struct LargeBlockAllocator {
  using value_type = T;

  LargeBlockAllocator() noexcept = default;
  template <class U>
  LargeBlockAllocator(const LargeBlockAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t count) {
    if (count > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = count * sizeof(T);
    if (!from_block_cache(bytes)) return static_cast<T*>(::operator new(bytes));
    void* block = allocate_large_block(bytes);
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* values, std::size_t count) noexcept {
    if (!from_block_cache(count * sizeof(T))) {
      ::operator delete(values);
    } else {
      release_large_block(values);
    }
  }

  friend bool operator==(const LargeBlockAllocator&, const LargeBlockAllocator&) noexcept { return true; }
};

template <class T>
using LargeBuffer = std::vector<T, LargeBlockAllocator<T>>;

}  // namespace zembrel
