/*
 * Runs one session repeatedly and reads the process-wide block cache counters to show that output
 * memory is recycled instead of mapped afresh.
 */
#include "zembrel/cpu/ort_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "support/test_models.h"
#include "zembrel/core/block_cache.h"
#include "zembrel/cpu/ort.h"

namespace zembrel::ort {
namespace {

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
    // Copied because the outputs are released at the end of this block. That release must happen
    // before the counters are read, so that a free block is waiting for the next run.
    first.assign((*outputs)[0].floats().begin(), (*outputs)[0].floats().end());
  }
  const BlockCache::Stats before = process_block_cache().stats();
  for (int run = 0; run < 3; ++run) {
    auto outputs = session->run(inputs);
    ASSERT_TRUE(outputs) << outputs.error().message();
    const auto values = (*outputs)[0].floats();
    ASSERT_EQ(values.size(), first.size());
    EXPECT_EQ(std::memcmp(values.data(), first.data(), first.size() * sizeof(float)), 0);
  }
  const BlockCache::Stats after = process_block_cache().stats();
  EXPECT_EQ(after.maps, before.maps);
  // Each pass frees its outputs before the next starts, so three runs give at least three reuses.
  // Other allocations may add to the shared counter, hence no exact match.
  EXPECT_GE(after.reuses, before.reuses + 3);
  EXPECT_EQ(first[0], 3.0f);
}

}  // namespace
}  // namespace zembrel::ort
