// Large blocks mapped from the system and, once freed, kept for a later request that fits: the
// same-size buffers of repeated runs (ONNX Runtime's activations, decoded images, tensors) are
// then not mapped, zero-filled and unmapped on every run. Mapped apart from the C heap, they
// never land in the malloc arena of the thread that asked, where a freed block stays resident.
#pragma once

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zembrel {

// The free blocks kept never exceed `max_cached_bytes` together (the oldest go first), so memory
// stays flat over a long batch. Thread-safe.
class BlockCache {
 public:
  struct Stats {
    std::size_t cached_bytes = 0;  // free blocks kept for reuse
    std::size_t live_bytes = 0;    // large blocks handed out and not yet freed
    std::size_t maps = 0;          // blocks ever mapped from the system
    std::size_t reuses = 0;        // requests served from the kept blocks
  };

  // Requests of `min_block_bytes` or more are large.
  BlockCache(std::size_t min_block_bytes, std::size_t max_cached_bytes) noexcept
      : min_block_bytes_(min_block_bytes), max_cached_bytes_(max_cached_bytes) {}
  ~BlockCache();
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // 64-byte aligned room for `bytes` (small requests from the C heap), or nullptr when the
  // system has none or `bytes` is 0.
  void* allocate(std::size_t bytes) noexcept;
  // A block from allocate(); nullptr does nothing.
  void release(void* block) noexcept;
  // Gives every kept free block back to the system.
  void release_free() noexcept;
  Stats stats() const;

 private:
  struct Free {
    void* block;
    std::size_t bytes;
  };

  void* map_block(std::size_t bytes) noexcept;
  // Unmaps kept blocks, oldest first, until at most `limit` bytes are kept. Under the lock.
  void trim_to(std::size_t limit) noexcept;

  const std::size_t min_block_bytes_;
  const std::size_t max_cached_bytes_;
  mutable std::mutex mutex_;
  std::unordered_map<void*, std::size_t> live_;  // large blocks handed out, by mapped size
  std::vector<Free> free_;                       // oldest first
  Stats stats_;
};

// The process's cache: every ONNX Runtime session's allocator and the engine's large buffers
// (large_buffer.h) share it and its bound.
BlockCache& process_block_cache() noexcept;

}  // namespace zembrel
