// Images of a batch prepared ahead of the model on worker threads, handed on in input order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zembrel/core/image.h"
#include "zembrel/core/parallel_for.h"
#include "zembrel/core/preprocess.h"
#include "zembrel/types/interrupt.h"
#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel {

// What a consumer does while a worker still prepares the item it waits for: prepare later
// items itself (it has little else to do, as beside a cheap model), or wait, so that its own
// work never waits behind a whole later item.
enum class WhileWaiting : std::uint8_t { PrepareLater, Wait };

// Side work a consumer hands to a cursor's workers, who take it when no item is left to claim;
// the consumer runs whatever nobody has taken yet when it waits for the group, or for an item.
// Jobs must not throw.
class JobGroup {
 public:
  explicit JobGroup(std::vector<std::function<void()>> jobs) : jobs_(std::move(jobs)) {}

 private:
  friend class AheadCursor;
  std::vector<std::function<void()>> jobs_;
  std::size_t next_ = 0;      // the first job nobody has taken
  std::size_t finished_ = 0;  // jobs done
};

// Runs work(i) once for every i below `count`, on `threads` workers and on the consumer, which
// waits for the items in order. Items are claimed through one cursor, never more than `depth`
// past the last one the consumer finished with, so memory stays flat however long the batch.
// While it waits, the consumer prepares the item it waits for if nobody has claimed it, and
// under PrepareLater later items too: with no worker it does everything, in order.
// Destruction stops further claims and waits for the items in progress.
class AheadCursor {
 public:
  AheadCursor(std::size_t count, std::uint32_t threads, std::size_t depth, WhileWaiting while_waiting,
              std::function<void(std::size_t)> work);
  ~AheadCursor();
  AheadCursor(const AheadCursor&) = delete;
  AheadCursor& operator=(const AheadCursor&) = delete;

  // Returns once work(index) has finished; `index` is the one after the last released.
  // While it waits, the call's interruption is checked: Interrupted leaves the item unfinished.
  Result<void> wait_for(std::size_t index);
  // The consumer is done with item `index`, whose place in the window goes to a later item.
  void release(std::size_t index);
  // Hands the group's jobs to the workers, for when they have no item to prepare.
  void post(std::shared_ptr<JobGroup> jobs);
  // Returns once every job of the group has run, running those nobody has taken.
  void finish(JobGroup& jobs);

 private:
  bool claimable() const noexcept;
  void run_worker();
  void run_claimed(std::unique_lock<std::mutex>& lock);
  void run_job(JobGroup& group, std::unique_lock<std::mutex>& lock);

  std::size_t count_;
  std::size_t depth_;
  WhileWaiting while_waiting_;
  std::function<void(std::size_t)> work_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t next_claim_ = 0;
  std::size_t released_ = 0;
  std::vector<char> done_;
  bool stopping_ = false;
  // Groups with jobs nobody has taken yet, oldest first.
  std::deque<std::shared_ptr<JobGroup>> posted_;
  // The creating call's interruption scope, which the workers share.
  interrupt::Scope* scope_;
  std::vector<std::thread> workers_;
};

// AheadCursor over `prepare(i)`, whose results are taken in order. An exception thrown by
// `prepare` fails only its own item, with `panic_text`.
template <class T>
class PrepareAhead {
 public:
  using Prepare = std::function<Result<T>(std::size_t index)>;

  PrepareAhead(std::size_t count, std::uint32_t threads, std::size_t depth, WhileWaiting while_waiting,
               Prepare prepare, std::string panic_text)
      : count_(count),
        slots_(std::max<std::size_t>(depth, 1)),
        prepare_(std::move(prepare)),
        panic_text_(std::move(panic_text)),
        cursor_(count, threads, std::max<std::size_t>(depth, 1), while_waiting, [this](std::size_t i) { fill(i); }) {}

  void post(std::shared_ptr<JobGroup> jobs) { cursor_.post(std::move(jobs)); }
  void finish(JobGroup& jobs) { cursor_.finish(jobs); }

  // Item `index`, the one after the last taken.
  Result<T> take(std::size_t index) {
    // Nothing would ever complete an item past the end.
    if (index >= count_) return ort_error("no item " + std::to_string(index) + " among " + std::to_string(count_));
    ZEMBREL_TRY(cursor_.wait_for(index));
    Result<T> item = std::move(*slots_[index % slots_.size()]);
    slots_[index % slots_.size()].reset();
    cursor_.release(index);
    return item;
  }

  // Item `index` when T is an aggregate whose first member is a Result: a preparation that
  // failed becomes the item's own failure there, an interruption stays the call's.
  Result<T> take_item(std::size_t index) {
    Result<T> item = take(index);
    if (item || item.error().kind() == ErrorKind::Interrupted) return item;
    return T{std::move(item).error()};
  }

 private:
  void fill(std::size_t index) noexcept {
    std::optional<Result<T>>& slot = slots_[index % slots_.size()];
    try {
      slot.emplace(prepare_(index));
    } catch (...) {
      slot.emplace(ort_error(panic_text_));
    }
  }

  std::size_t count_;
  // Declared before the cursor, whose destructor waits for the items that write them.
  std::vector<std::optional<Result<T>>> slots_;
  Prepare prepare_;
  std::string panic_text_;
  AheadCursor cursor_;
};

// An image's tensor made before its model run, with the time making it took.
struct PreparedTensor {
  Result<preprocess::PreprocessResult> tensor;
  std::chrono::steady_clock::duration spent{};
};

// preprocess() of the input, timed.
PreparedTensor prepare_tensor(const ImageInput& input, const PreprocessConfig& config);

// Where a runner takes an image from: read and decoded here, pixels in memory, or a tensor
// prepared ahead (taken, so used once).
struct ImageSource {
  const ImageInput* input = nullptr;
  const RgbView* pixels = nullptr;
  PreparedTensor* prepared = nullptr;
};

// The source's tensor under `config`.
Result<preprocess::PreprocessResult> tensor_of(const ImageSource& source, const PreprocessConfig& config);

// A decoded image made before its run, with the time decoding took and, when asked for, the
// tensor of those pixels for one model.
struct PreparedPixels {
  Result<RgbImage> pixels;
  std::chrono::steady_clock::duration spent{};
  std::optional<PreparedTensor> tensor{};
};

// decode_to_rgb() of the input, timed; with `tensor_config`, the decoded pixels' tensor too.
PreparedPixels prepare_pixels(const ImageInput& input, const PreprocessConfig* tensor_config = nullptr);

// One record per input, in input order: each input's preparation runs ahead on workers, then
// `finish` completes it on the calling thread. Destruction stops the preparation early.
template <class Record>
class OrderedBatch {
 public:
  // `finish(i, prepared)` for every i in order. A Prepared is an aggregate whose first member
  // is a Result, which carries a preparation that threw.
  template <class Prepared, class Finish>
  static OrderedBatch prepared(std::size_t count, std::uint32_t threads, std::size_t depth,
                               std::function<Prepared(std::size_t)> prepare, Finish finish) {
    // The consumer runs a model per item: it waits rather than start on a later item.
    auto ahead = std::make_shared<PrepareAhead<Prepared>>(
        count, threads, depth, WhileWaiting::Wait,
        [prepare = std::move(prepare)](std::size_t i) -> Result<Prepared> { return prepare(i); },
        "image preparation worker panicked");
    return OrderedBatch([ahead, finish = std::move(finish), index = std::size_t{0}]() mutable {
      const std::size_t i = index++;
      Result<Prepared> item = ahead->take_item(i);
      if (!item) return Result<Record>(std::move(item).error());
      return finish(i, std::move(*item));
    });
  }

  // Every record made on the calling thread, in order.
  template <class Finish>
  static OrderedBatch serial(Finish finish) {
    return OrderedBatch([finish = std::move(finish), index = std::size_t{0}]() mutable { return finish(index++); });
  }

  // Records made by `next`, called once per record in order.
  static OrderedBatch of(std::function<Result<Record>()> next) { return OrderedBatch(std::move(next)); }

  Result<Record> next() { return next_(); }

 private:
  explicit OrderedBatch(std::function<Result<Record>()> next) : next_(std::move(next)) {}
  std::function<Result<Record>()> next_;
};

// A ParallelFor on `threads` workers beside the calling thread, through an AheadCursor.
ParallelFor parallel_for(std::uint32_t threads);

// A ParallelFor on `cpus` CPUs, the calling thread among them.
inline ParallelFor every_cpu(std::uint32_t cpus) { return parallel_for(cpus > 1 ? cpus - 1 : 0); }

// Items prepared at once beyond the one the model runs: enough for every worker and one spare.
inline std::size_t ahead_depth(std::uint32_t threads) noexcept { return std::size_t{threads} + 2; }

}  // namespace zembrel
