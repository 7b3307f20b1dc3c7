#include "zembrel/core/block_cache.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "zembrel/core/large_buffer.h"

namespace zembrel {
namespace {

// ONNX Runtime's CPU kernels expect this alignment, the one of its own allocator.
constexpr std::size_t kAlignment = 64;
constexpr std::size_t kMiB = std::size_t{1} << 20;
// Enough for the activation blocks of a detector and a batched classifier side by side.
constexpr std::size_t kMaxCachedBytes = 256 * kMiB;

// Large blocks are mapped in steps, so that nearly equal requests share a block.
std::size_t mapped_size(std::size_t bytes) noexcept {
  const std::size_t step = bytes < 8 * kMiB ? std::size_t{64} << 10 : 2 * kMiB;
  if (bytes > SIZE_MAX - step) return 0;
  return (bytes + step - 1) / step * step;
}

// A kept block serves a request it exceeds by at most a quarter.
bool fits(std::size_t kept, std::size_t wanted) noexcept { return kept >= wanted && kept - wanted <= wanted / 4; }

}  // namespace

BlockCache::~BlockCache() {
  std::lock_guard lock(mutex_);
  trim_to(0);
}

void* BlockCache::map_block(std::size_t bytes) noexcept {
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
#if defined(MADV_HUGEPAGE)
  // The whole mapping is ours: its first run then faults a few huge pages, not thousands.
  if (bytes >= 4 * kMiB) ::madvise(block, bytes, MADV_HUGEPAGE);
#endif
  return block;
}

void* BlockCache::allocate(std::size_t bytes) noexcept {
  if (bytes == 0) return nullptr;
  if (bytes < min_block_bytes_) {
    if (bytes > SIZE_MAX - kAlignment) return nullptr;
    return std::aligned_alloc(kAlignment, (bytes + kAlignment - 1) / kAlignment * kAlignment);
  }
  const std::size_t size = mapped_size(bytes);
  if (size == 0) return nullptr;
  try {
    std::lock_guard lock(mutex_);
    // The smallest kept block that fits, the most recently freed among equals.
    auto best = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it)
      if (fits(it->bytes, size) && (best == free_.end() || it->bytes <= best->bytes)) best = it;
    if (best != free_.end()) {
      const Free kept = *best;
      live_.emplace(kept.block, kept.bytes);
      free_.erase(best);
      stats_.cached_bytes -= kept.bytes;
      stats_.live_bytes += kept.bytes;
      ++stats_.reuses;
      return kept.block;
    }
    void* block = map_block(size);
    if (block == nullptr) {
      // Memory kept for reuse is better given back than failing the run.
      trim_to(0);
      block = map_block(size);
      if (block == nullptr) return nullptr;
    }
    try {
      live_.emplace(block, size);
    } catch (...) {
      ::munmap(block, size);
      return nullptr;
    }
    stats_.live_bytes += size;
    ++stats_.maps;
    return block;
  } catch (...) {
    return nullptr;
  }
}

void BlockCache::release(void* block) noexcept {
  if (block == nullptr) return;
  std::lock_guard lock(mutex_);
  const auto live = live_.find(block);
  if (live == live_.end()) {
    std::free(block);
    return;
  }
  const std::size_t bytes = live->second;
  live_.erase(live);
  stats_.live_bytes -= bytes;
  if (bytes > max_cached_bytes_) {
    ::munmap(block, bytes);
    return;
  }
  trim_to(max_cached_bytes_ - bytes);
  try {
    free_.push_back(Free{block, bytes});
    stats_.cached_bytes += bytes;
  } catch (...) {
    ::munmap(block, bytes);
  }
}

void BlockCache::trim_to(std::size_t limit) noexcept {
  std::size_t dropped = 0;
  while (dropped < free_.size() && stats_.cached_bytes > limit) {
    ::munmap(free_[dropped].block, free_[dropped].bytes);
    stats_.cached_bytes -= free_[dropped].bytes;
    ++dropped;
  }
  free_.erase(free_.begin(), free_.begin() + static_cast<std::ptrdiff_t>(dropped));
}

void BlockCache::release_free() noexcept {
  std::lock_guard lock(mutex_);
  trim_to(0);
}

BlockCache::Stats BlockCache::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

BlockCache& process_block_cache() noexcept {
  // Never destroyed: sessions may free their blocks during the process's exit.
  static BlockCache* cache = new BlockCache(kLargeBlockBytes, kMaxCachedBytes);
  return *cache;
}

void* allocate_large_block(std::size_t bytes) noexcept { return process_block_cache().allocate(bytes); }

void release_large_block(void* block) noexcept { process_block_cache().release(block); }

}  // namespace zembrel
