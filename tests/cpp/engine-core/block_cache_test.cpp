/*
 * Tests a cache that keeps freed large blocks for later requests, first on local BlockCache
 * objects and then through the buffers that draw on the process-wide one. The local tests check
 * reuse, size matching, the heap path for small requests and the bound on kept bytes, mostly
 * through the maps, reuses, cached_bytes and live_bytes counters. The LargeBuffer tests share one
 * cache for the whole process, so what earlier tests left behind matters, and several compare
 * counters before and after. They skip themselves when kLargeBlocksFromCache is false.
 */
#include "zembrel/core/block_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "zembrel/core/image.h"
#include "zembrel/core/large_buffer.h"

namespace zembrel {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

bool aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 64 == 0; }

TEST(BlockCache, GivesAFreedLargeBlockToTheNextRequestOfItsSize) {
  // The first argument is the size from which requests go through the cache, the second the most
  // bytes it may keep free.
  BlockCache cache(1 * kMiB, 64 * kMiB);
  void* first = cache.allocate(20 * kMiB);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(aligned(first));
  std::memset(first, 0x5a, 20 * kMiB);
  cache.release(first);
  EXPECT_EQ(cache.stats().cached_bytes, 20 * kMiB);

  // Asking for 100 bytes less still gets the kept block, and live_bytes then counts the block's
  // full 20 MiB rather than the size requested.
  void* second = cache.allocate(20 * kMiB - 100);
  EXPECT_EQ(second, first);
  const BlockCache::Stats stats = cache.stats();
  EXPECT_EQ(stats.maps, 1u);
  EXPECT_EQ(stats.reuses, 1u);
  EXPECT_EQ(stats.cached_bytes, 0u);
  EXPECT_EQ(stats.live_bytes, 20 * kMiB);
  cache.release(second);
}

TEST(BlockCache, MapsAFreshBlockWhenTheKeptOnesAreTooSmallOrFarTooLarge) {
  // The 256 MiB bound leaves room to keep both freed blocks, 72 MiB together, so only their sizes
  // can rule them out below.
  BlockCache cache(1 * kMiB, 256 * kMiB);
  void* small = cache.allocate(8 * kMiB);
  void* large = cache.allocate(64 * kMiB);
  cache.release(small);
  cache.release(large);
  // 16 MiB: the 8 MiB block is too small, the 64 MiB one would waste three quarters.
  void* middle = cache.allocate(16 * kMiB);
  ASSERT_NE(middle, nullptr);
  EXPECT_NE(middle, small);
  EXPECT_NE(middle, large);
  EXPECT_EQ(cache.stats().maps, 3u);
  EXPECT_EQ(cache.stats().reuses, 0u);
  cache.release(middle);
}

TEST(BlockCache, SmallRequestsComeFromTheHeapAligned) {
  BlockCache cache(1 * kMiB, 64 * kMiB);
  // The last size is one byte under the 1 MiB limit, the largest request that still goes to the
  // heap.
  for (std::size_t bytes : {std::size_t{1}, std::size_t{63}, std::size_t{4096}, kMiB - 1}) {
    SCOPED_TRACE(bytes);
    void* block = cache.allocate(bytes);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(aligned(block));
    std::memset(block, 1, bytes);
    cache.release(block);
  }
  // A request for 0 bytes gives null, and releasing null is allowed and changes no counter.
  EXPECT_EQ(cache.allocate(0), nullptr);
  cache.release(nullptr);
  EXPECT_EQ(cache.stats().maps, 0u);
  EXPECT_EQ(cache.stats().cached_bytes, 0u);
}

TEST(BlockCache, KeepsItsFreeBlocksWithinTheBoundOverALongBatch) {
  BlockCache cache(1 * kMiB, 48 * kMiB);
  // Runs of two blocks each, of sizes that keep changing, as a batch whose last chunk is shorter.
  for (int run = 0; run < 200; ++run) {
    // The sizes cycle through 8 to 12 MiB and 20 to 22 MiB. One block of each size would add up to
    // 113 MiB, so the cache cannot keep them all within 48 MiB.
    const std::size_t a = (8 + run % 5) * kMiB;
    const std::size_t b = (20 + run % 3) * kMiB;
    void* first = cache.allocate(a);
    void* second = cache.allocate(b);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    cache.release(first);
    cache.release(second);
    EXPECT_LE(cache.stats().cached_bytes, 48 * kMiB);
    EXPECT_EQ(cache.stats().live_bytes, 0u);
  }
  // The same-size runs of a steady batch map nothing new once their blocks are kept.
  const std::size_t maps = cache.stats().maps;
  // One new map is allowed because no kept block may suit 12 MiB at first; after that, each run
  // should get back the block the previous one released.
  for (int run = 0; run < 100; ++run) cache.release(cache.allocate(12 * kMiB));
  EXPECT_LE(cache.stats().maps, maps + 1);
  // A block larger than the whole bound is given back at once.
  cache.release(cache.allocate(64 * kMiB));
  EXPECT_LE(cache.stats().cached_bytes, 48 * kMiB);
  // And everything kept when the engine goes.
  void* live = cache.allocate(4 * kMiB);
  // Gives back only the free blocks. The 4 MiB block is still in use, so it stays counted as live
  // and must be released afterwards.
  cache.release_free();
  EXPECT_EQ(cache.stats().cached_bytes, 0u);
  EXPECT_EQ(cache.stats().live_bytes, 4 * kMiB);
  cache.release(live);
}

BlockCache::Stats process_stats() { return process_block_cache().stats(); }

TEST(LargeBuffer, GivesAFreedBlockToTheNextBufferOfItsSizeZeroFilled) {
  if (!kLargeBlocksFromCache) GTEST_SKIP() << "sanitized builds keep every buffer on the heap";
  const void* first = nullptr;
  {
    Result<RgbImage> image = make_rgb_image(2048, 1536);
    ASSERT_TRUE(image);
    // Kept only to compare addresses after the image is gone; it is never read through.
    first = image->pixels.data();
    EXPECT_TRUE(aligned(first));
    // Dirties the storage, so the later check for zeros proves that a reused block is cleared and
    // not merely fresh from the system.
    std::memset(image->pixels.data(), 0x5a, image->pixels.size());
  }
  // Read after the first image has been destroyed, so its block is already free and the next image
  // should add one reuse and no map.
  const BlockCache::Stats before = process_stats();
  Result<RgbImage> again = make_rgb_image(2048, 1536);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pixels.data(), first);
  for (std::uint8_t value : again->pixels) ASSERT_EQ(value, 0);
  const BlockCache::Stats after = process_stats();
  EXPECT_EQ(after.maps, before.maps);
  EXPECT_EQ(after.reuses, before.reuses + 1);
}

TEST(LargeBuffer, KeepsSmallStorageOnTheHeap) {
  if (!kLargeBlocksFromCache) GTEST_SKIP() << "sanitized builds keep every buffer on the heap";
  const BlockCache::Stats before = process_stats();
  // The largest count is one float short of kLargeBlockBytes. A count of 0 still gives a non-null
  // pointer here, unlike BlockCache::allocate(0).
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, kLargeBlockBytes / sizeof(float) - 1}) {
    SCOPED_TRACE(count);
    LargeBlockAllocator<float> allocator;
    float* values = allocator.allocate(count);
    ASSERT_NE(values, nullptr);
    std::fill_n(values, count, 1.0f);
    // Checked while the storage is still held: unchanged live bytes show that it did not come from
    // the cache.
    EXPECT_EQ(process_stats().live_bytes, before.live_bytes);
    allocator.deallocate(values, count);
  }
  {
    const LargeBuffer<float> large(kLargeBlockBytes / sizeof(float));
    EXPECT_EQ(process_stats().live_bytes, before.live_bytes + kLargeBlockBytes);
  }
  EXPECT_EQ(process_stats().live_bytes, before.live_bytes);
  // Holds only if no kept block suits a request of kLargeBlockBytes, since a reuse would leave
  // maps unchanged.
  EXPECT_EQ(process_stats().maps, before.maps + 1);
}

TEST(LargeBuffer, FreedBuffersStayWithinTheCachesBound) {
  if (!kLargeBlocksFromCache) GTEST_SKIP() << "sanitized builds keep every buffer on the heap";
  // 24 buffers of 16 MiB, room reserved and never touched, then all freed at once.
  std::vector<LargeBuffer<std::uint8_t>> buffers(24);
  for (auto& buffer : buffers) buffer.reserve(16 * kMiB);
  // 24 times 16 MiB is 384 MiB, well over the 256 MiB bound, so at least 128 MiB must go back to
  // the system when the buffers are cleared.
  EXPECT_GE(process_stats().live_bytes, 24 * 16 * kMiB);
  buffers.clear();
  const BlockCache::Stats after = process_stats();
  EXPECT_LE(after.cached_bytes, 256 * kMiB);
  // An absolute zero, so it also relies on earlier tests having released all their cached storage.
  EXPECT_EQ(after.live_bytes, 0u);
}

TEST(LargeBuffer, StorageTheSystemRefusesThrowsBadAlloc) {
  // AddressSanitizer aborts on a request it cannot serve rather than throwing.
  if (!kLargeBlocksFromCache) GTEST_SKIP() << "sanitized builds keep every buffer on the heap";
  // 512 TiB: more than the address space of a process.
  const std::size_t refused = std::size_t{1} << 49;
  LargeBlockAllocator<float> allocator;
  EXPECT_THROW(allocator.allocate(refused / sizeof(float)), std::bad_alloc);
  // This many four-byte floats exceeds what size_t can count in bytes, so the multiplication would
  // wrap; the allocator has to throw instead of asking for the wrapped size.
  EXPECT_THROW(allocator.allocate(SIZE_MAX / 2), std::bad_alloc);
  LargeBuffer<std::uint8_t> buffer(4 * kMiB, 7);
  EXPECT_THROW(buffer.resize(refused), std::bad_alloc);
  // The failed resize leaves the vector as it was, with its old size, contents and block.
  EXPECT_EQ(buffer.size(), 4 * kMiB);
  EXPECT_EQ(buffer.back(), 7);
  // Only the buffer's own 4 MiB is live, so the refused requests left nothing in the count.
  EXPECT_EQ(process_stats().live_bytes, 4 * kMiB);
}

}  // namespace
}  // namespace zembrel
