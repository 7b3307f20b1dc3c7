#include "zembrel/cpu/ort_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "support/test_models.h"
#include "zembrel/cpu/ort.h"

namespace zembrel::ort {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

bool aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 64 == 0; }

TEST(BlockCache, GivesAFreedLargeBlockToTheNextRequestOfItsSize) {
  BlockCache cache(1 * kMiB, 64 * kMiB);
  void* first = cache.allocate(20 * kMiB);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(aligned(first));
  std::memset(first, 0x5a, 20 * kMiB);
  cache.release(first);
  EXPECT_EQ(cache.stats().cached_bytes, 20 * kMiB);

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
  for (std::size_t bytes : {std::size_t{1}, std::size_t{63}, std::size_t{4096}, kMiB - 1}) {
    SCOPED_TRACE(bytes);
    void* block = cache.allocate(bytes);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(aligned(block));
    std::memset(block, 1, bytes);
    cache.release(block);
  }
  EXPECT_EQ(cache.allocate(0), nullptr);
  cache.release(nullptr);
  EXPECT_EQ(cache.stats().maps, 0u);
  EXPECT_EQ(cache.stats().cached_bytes, 0u);
}

TEST(BlockCache, KeepsItsFreeBlocksWithinTheBoundOverALongBatch) {
  BlockCache cache(1 * kMiB, 48 * kMiB);
  // Runs of two blocks each, of sizes that keep changing, as a batch whose last chunk is shorter.
  for (int run = 0; run < 200; ++run) {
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
  for (int run = 0; run < 100; ++run) cache.release(cache.allocate(12 * kMiB));
  EXPECT_LE(cache.stats().maps, maps + 1);
  // A block larger than the whole bound is given back at once.
  cache.release(cache.allocate(64 * kMiB));
  EXPECT_LE(cache.stats().cached_bytes, 48 * kMiB);
  // And everything kept when the engine goes.
  void* live = cache.allocate(4 * kMiB);
  cache.release_free();
  EXPECT_EQ(cache.stats().cached_bytes, 0u);
  EXPECT_EQ(cache.stats().live_bytes, 4 * kMiB);
  cache.release(live);
}

TEST(SessionAllocator, ServesTheSessionsOutputsAndReusesThemOnTheNextRun) {
  ASSERT_TRUE(ensure_runtime());
  auto options = SessionOptions::make_template(1, 1);
  ASSERT_TRUE(options) << options.error().message();
  auto session = Session::from_file(*options, testing::test_models("add_one_dynamic.onnx"));
  ASSERT_TRUE(session) << session.error().message();
  // 3 MiB of output: a large block.
  const std::int64_t rows = 262144;
  std::vector<float> x(static_cast<std::size_t>(rows) * 3, 2.0f);
  const InputTensor inputs[] = {InputTensor::of(x, {rows, 3})};
  std::vector<float> first;
  {
    auto outputs = session->run(inputs);
    ASSERT_TRUE(outputs) << outputs.error().message();
    first.assign((*outputs)[0].floats().begin(), (*outputs)[0].floats().end());
  }
  const BlockCache::Stats before = session_block_cache().stats();
  for (int run = 0; run < 3; ++run) {
    auto outputs = session->run(inputs);
    ASSERT_TRUE(outputs) << outputs.error().message();
    const auto values = (*outputs)[0].floats();
    ASSERT_EQ(values.size(), first.size());
    EXPECT_EQ(std::memcmp(values.data(), first.data(), first.size() * sizeof(float)), 0);
  }
  const BlockCache::Stats after = session_block_cache().stats();
  EXPECT_EQ(after.maps, before.maps);
  EXPECT_GE(after.reuses, before.reuses + 3);
  EXPECT_EQ(first[0], 3.0f);
}

}  // namespace
}  // namespace zembrel::ort
