/*
 * Exercises PrepareAhead directly with small callables, then through the classification, detection
 * and pipeline batch functions. The direct tests give it an item count, a worker count, a window
 * depth and a callable, take results by index, and then check what the callable saw. The fixture
 * tests run the same batch with no workers and with several, over good, corrupt and missing files,
 * so values and errors must agree position by position. Recorder is shared by the consumer and the
 * workers, and its tallies are read after the PrepareAhead that uses it has been destroyed.
 */
#include "zembrel/cpu/preprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/image_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_models.h"
#include "zembrel/cpu/classify.h"
#include "zembrel/cpu/detect.h"
#include "zembrel/cpu/pipeline.h"

namespace zembrel {
namespace {

// Counts what PrepareAhead asks for: each index once, never too far ahead of the consumer.
struct Recorder {
  std::mutex mutex;
  std::vector<int> calls;
  std::set<std::thread::id> threads;
  // Atomic because the consumer stores it without taking the mutex while a worker may be reading
  // it in operator().
  std::atomic<std::size_t> taken{0};
  std::size_t furthest_ahead = 0;

  Result<std::size_t> operator()(std::size_t index) {
    // Guards calls, threads and furthest_ahead against workers calling at the same time. The lock
    // is also released when index 7 throws.
    std::lock_guard lock(mutex);
    ++calls[index];
    threads.insert(std::this_thread::get_id());
    // The inner min keeps the unsigned subtraction from wrapping. Index 6 with 4 taken gives 6 - 4
    // = 2, while index 2 with 5 taken gives 2 - 2 = 0.
    furthest_ahead = std::max(furthest_ahead, index - std::min(index, taken.load()));
    // One item fails by returning an error and another by throwing. Both are counted above first,
    // so failed items must also be prepared exactly once.
    if (index == 5) return Error::of(ErrorKind::ImageDecode, "image 5");
    if (index == 7) throw std::runtime_error("boom");
    return index * 10;
  }
};

TEST(PrepareAhead, HandsEveryItemOnInOrderWhateverTheWorkers) {
  for (std::uint32_t threads : {0u, 1u, 3u, 8u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    Recorder recorder;
    // Must be sized before any worker starts, since operator() indexes calls without growing it.
    recorder.calls.assign(40, 0);
    const std::size_t depth = ahead_depth(threads);
    {
      // The even counts, 0 and 8, run with PrepareLater and the odd ones, 1 and 3, with Wait.
      const WhileWaiting mode = threads % 2 == 0 ? WhileWaiting::PrepareLater : WhileWaiting::Wait;
      // std::ref makes the workers record into this object, as its mutex rules out a copy. The
      // enclosing block destroys ahead before the unlocked reads of recorder below.
      PrepareAhead<std::size_t> ahead(40, threads, depth, mode, std::ref(recorder), "worker panicked");
      for (std::size_t i = 0; i < 40; ++i) {
        Result<std::size_t> item = ahead.take(i);
        recorder.taken = i + 1;
        if (i == 5) {
          ASSERT_FALSE(item);
          EXPECT_EQ(item.error().message(), "Failed to decode image: image 5");
        } else if (i == 7) {
          ASSERT_FALSE(item);
          // A thrown exception reaches the consumer as an error with the text given to the
          // constructor; the exception's own "boom" is not passed on.
          EXPECT_EQ(item.error().message(), "ONNX Runtime error: worker panicked");
        } else {
          ASSERT_TRUE(item);
          EXPECT_EQ(*item, i * 10);
        }
      }
    }
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(recorder.calls[i], 1) << "item " << i;
    EXPECT_LE(recorder.furthest_ahead, depth);
    if (threads == 0) {
      // With no workers every item is prepared on the thread that calls take, so the set holds
      // this thread's id alone.
      EXPECT_EQ(recorder.threads, std::set<std::thread::id>{std::this_thread::get_id()});
    }
  }
}

TEST(PrepareAhead, SideJobsRunOnceEachAndAreDoneWhenTheConsumerFinishesThem) {
  for (std::uint32_t threads : {0u, 1u, 3u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    // One counter per job: job j of item i owns slot i * 4 + j, so job 3 of item 2 uses slot 11.
    // They are atomic because jobs may run on worker threads.
    std::vector<std::atomic<int>> runs(24);
    PrepareAhead<std::size_t> ahead(
        6, threads, ahead_depth(threads), WhileWaiting::Wait, [](std::size_t i) -> Result<std::size_t> { return i; },
        "worker panicked");
    for (std::size_t i = 0; i < 6; ++i) {
      // Four jobs per item, posted before the next item is taken and finished after it.
      std::vector<std::function<void()>> jobs;
      for (std::size_t j = 0; j < 4; ++j) jobs.emplace_back([&runs, i, j] { ++runs[i * 4 + j]; });
      auto group = std::make_shared<JobGroup>(std::move(jobs));
      ahead.post(group);
      Result<std::size_t> item = ahead.take(i);
      ASSERT_TRUE(item);
      EXPECT_EQ(*item, i);
      // Once finish returns, all four jobs must have run, including those a worker picked up, so
      // the counters can be checked at once.
      ahead.finish(*group);
      for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(runs[i * 4 + j].load(), 1) << "job " << j << " of item " << i;
    }
    // A group nobody posted is run by the consumer alone; an empty one is done at once.
    int alone = 0;
    // The jobs increment a plain int, which is sound only because the consumer runs an unposted
    // group on its own thread.
    JobGroup unposted({[&alone] { ++alone; }, [&alone] { ++alone; }});
    ahead.finish(unposted);
    EXPECT_EQ(alone, 2);
    JobGroup empty({});
    ahead.finish(empty);
  }
}

TEST(PrepareAhead, StoppingEarlyPreparesNoMoreThanTheWindowAndTheEndIsFinal) {
  Recorder recorder;
  recorder.calls.assign(100, 0);
  {
    // Leaving the block after two takes destroys ahead with 98 items untaken. The workers must
    // have stopped by then, because calls is read below without the lock.
    PrepareAhead<std::size_t> ahead(100, 4, ahead_depth(4), WhileWaiting::PrepareLater, std::ref(recorder),
                                    "worker panicked");
    ASSERT_TRUE(ahead.take(0));
    ASSERT_TRUE(ahead.take(1));
  }

  std::size_t prepared = 0;
  for (int n : recorder.calls) prepared += static_cast<std::size_t>(n);
  // The two items taken plus one full window is the most that may have been prepared, far fewer
  // than the 100 in the batch.
  EXPECT_LE(prepared, 2 + ahead_depth(4));

  Recorder short_batch;
  short_batch.calls.assign(2, 0);
  PrepareAhead<std::size_t> two(2, 1, 3, WhileWaiting::Wait, std::ref(short_batch), "worker panicked");
  ASSERT_TRUE(two.take(0));
  ASSERT_TRUE(two.take(1));
  // This call must fail without reaching the callable, as short_batch.calls has slots for indexes
  // 0 and 1 only.
  EXPECT_FALSE(two.take(2)) << "past the end is an error, not a wait that never ends";
}

// A batch of good, missing and corrupt files, in that mix.
struct MixedFiles {
  testing::TempDir dir{"ahead_mixed"};
  std::vector<ImageInput> inputs;

  MixedFiles() {
    for (int i = 0; i < 12; ++i) {
      const std::filesystem::path path = dir / ("image" + std::to_string(i) + ".jpg");
      // Of the twelve inputs, 3 and 8 are corrupt, 4 and 9 are never written, and the other eight
      // are valid images.
      if (i % 5 == 3) {
        testing::write_file(path, {0xFF, 0xD8, 0xFF, 0x00, 0x01});
      } else if (i % 5 != 4) {
        // Stays within 8 bits, as the largest value is 20 * 11 = 220. Colour and width change with
        // i, so results handed on in the wrong order would differ.
        const auto value = static_cast<std::uint8_t>(20 * i);
        testing::write_file(path, testing::encode_jpeg(testing::solid_image(40 + i, 30, value, 255 - value, 90)));
      }
      // Missing files are listed too, which keeps the position in inputs equal to i.
      inputs.push_back(ImageInput{ImageInput::Path{path}});
    }
  }
};

template <class Record, class Same>
void expect_same_batches(OrderedBatch<Record> serial, OrderedBatch<Record> ahead, std::size_t count, Same&& same) {
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE("input " + std::to_string(i));
    Result<Record> one = serial.next();
    Result<Record> many = ahead.next();
    // A fatal check, because the code below dereferences both results or asks both for an error.
    ASSERT_EQ(static_cast<bool>(one), static_cast<bool>(many));
    if (!one) {
      EXPECT_EQ(one.error().message(), many.error().message());
      continue;
    }
    same(*one, *many);
  }
}

class AheadBatches : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = testing::make_test_engine(testing::test_models("classify"));
    ASSERT_NE(engine_, nullptr);
  }
  ModelHandle load(const std::string& id) {
    auto handle = engine_->get_or_load_model(id);
    EXPECT_TRUE(handle) << handle.error().message();
    return *handle;
  }
  std::unique_ptr<Engine> engine_;
  MixedFiles files_;
};

TEST_F(AheadBatches, ClassifyGivesTheSameOutcomesWithOneWorkerAndMany) {
  const ModelHandle handle = load("colour_dynamic");
  // The two batches differ only in the last argument, 0 against 4.
  expect_same_batches(classify::classify_each(handle, files_.inputs, 3, 0),
                      classify::classify_each(handle, files_.inputs, 3, 4), files_.inputs.size(),
                      [](const ClassifyResult& a, const ClassifyResult& b) {
                        EXPECT_EQ(a.classifications, b.classifications);
                        EXPECT_EQ(a.image_width, b.image_width);
                      });
  // A detector refused by every image, prepared or not.
  auto refused = classify::classify_each(load("detector"), files_.inputs, 1, 4);
  for (std::size_t i = 0; i < files_.inputs.size(); ++i) {
    auto result = refused.next();
    ASSERT_FALSE(result);
    // The model's refusal takes precedence over image errors: even the corrupt input 3 and the
    // missing input 4 report IsDetector.
    EXPECT_EQ(result.error().kind(), ErrorKind::IsDetector);
  }
}

TEST_F(AheadBatches, DetectAndPipelinesGiveTheSameOutcomesWithOneWorkerAndMany) {
  const ModelHandle detector = load("boxes");
  load("colour_dynamic");
  expect_same_batches(detect_each(detector, files_.inputs, DetectOptions{}, 0),
                      detect_each(detector, files_.inputs, DetectOptions{}, 3), files_.inputs.size(),
                      [](const DetectResult& a, const DetectResult& b) {
                        EXPECT_EQ(a.detections, b.detections);
                        EXPECT_EQ(a.image_width, b.image_width);
                      });
  const pipeline::PipelineSelection pair{pipeline::PipelineSelection::Adhoc{"boxes", "colour_dynamic"}};
  expect_same_batches(pipeline::run_selected_each(*engine_, pair, detector, files_.inputs, DetectOptions{}, 2, 0),
                      pipeline::run_selected_each(*engine_, pair, detector, files_.inputs, DetectOptions{}, 2, 3),
                      files_.inputs.size(), [](const PipelineResult& a, const PipelineResult& b) {
                        // Fatal so that the access to detections[0] below stays in range. It also
                        // shows that the comparison is not between two empty lists.
                        ASSERT_EQ(a.detections.size(), 2u);
                        EXPECT_EQ(a.detections, b.detections);
                        EXPECT_TRUE(a.detections[0].classification.has_value());
                      });
  // Each outcome is the one-image call's.
  auto batch = pipeline::run_selected_each(*engine_, pair, detector, files_.inputs, DetectOptions{}, 2, 3);
  for (const ImageInput& input : files_.inputs) {
    auto alone = pipeline::run_selected_pipeline(*engine_, pair, input, DetectOptions{}, 2);
    // Called once for every input, failed ones included, or the batch would fall out of step with
    // the one-image calls.
    auto ahead = batch.next();
    ASSERT_EQ(static_cast<bool>(alone), static_cast<bool>(ahead));
    if (alone) {
      EXPECT_EQ(alone->detections, ahead->detections);
    }
  }
}

}  // namespace
}  // namespace zembrel
