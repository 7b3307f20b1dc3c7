#include "zembrel/cpu/preprocess.h"

#include <algorithm>

#include "zembrel/core/image_decode.h"

namespace zembrel {

AheadCursor::AheadCursor(std::size_t count, std::uint32_t threads, std::size_t depth, WhileWaiting while_waiting,
                         std::function<void(std::size_t)> work)
    : count_(count),
      depth_(std::max<std::size_t>(depth, 1)),
      while_waiting_(while_waiting),
      work_(std::move(work)),
      done_(depth_, 0),
      scope_(interrupt::current()) {
  const std::size_t wanted = std::min<std::size_t>(threads, count);
  try {
    workers_.reserve(wanted);
    for (std::size_t i = 0; i < wanted; ++i) workers_.emplace_back([this] { run_worker(); });
  } catch (...) {
    // Fewer workers, or none (no thread or no memory for one): the consumer prepares
    // whatever they leave.
  }
}

AheadCursor::~AheadCursor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

bool AheadCursor::claimable() const noexcept { return next_claim_ < count_ && next_claim_ < released_ + depth_; }

void AheadCursor::run_claimed(std::unique_lock<std::mutex>& lock) {
  const std::size_t index = next_claim_++;
  lock.unlock();
  work_(index);
  lock.lock();
  done_[index % depth_] = 1;
  changed_.notify_all();
}

void AheadCursor::run_worker() {
  const interrupt::Adopt adopted(scope_);
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return stopping_ || claimable() || next_claim_ >= count_; });
    if (stopping_ || next_claim_ >= count_) return;
    run_claimed(lock);
  }
}

Result<void> AheadCursor::wait_for(std::size_t index) {
  // Short waits, so that an interruption is seen while a worker still prepares the item.
  constexpr std::chrono::milliseconds kCheckInterval{20};
  std::unique_lock lock(mutex_);
  while (!done_[index % depth_]) {
    if (claimable() && (next_claim_ == index || while_waiting_ == WhileWaiting::PrepareLater)) {
      run_claimed(lock);
      continue;
    }
    if (changed_.wait_for(lock, kCheckInterval) == std::cv_status::timeout) {
      lock.unlock();
      ZEMBREL_TRY(interrupt::check());
      lock.lock();
    }
  }
  return Ok{};
}

void AheadCursor::release(std::size_t index) {
  {
    std::lock_guard lock(mutex_);
    done_[index % depth_] = 0;
    released_ = index + 1;
  }
  changed_.notify_all();
}

PreparedTensor prepare_tensor(const ImageInput& input, const PreprocessConfig& config) {
  const auto start = std::chrono::steady_clock::now();
  PreparedTensor prepared{preprocess::preprocess(input, config)};
  prepared.spent = std::chrono::steady_clock::now() - start;
  return prepared;
}

Result<preprocess::PreprocessResult> tensor_of(const ImageSource& source, const PreprocessConfig& config) {
  if (source.prepared != nullptr) return std::move(source.prepared->tensor);
  if (source.pixels != nullptr) return preprocess::preprocess_rgb(*source.pixels, config);
  return preprocess::preprocess(*source.input, config);
}

PreparedPixels prepare_pixels(const ImageInput& input, const PreprocessConfig* tensor_config) {
  const auto start = std::chrono::steady_clock::now();
  PreparedPixels prepared{decode_to_rgb(input)};
  prepared.spent = std::chrono::steady_clock::now() - start;
  if (tensor_config != nullptr && prepared.pixels) {
    const auto tensor_start = std::chrono::steady_clock::now();
    prepared.tensor.emplace(PreparedTensor{preprocess::preprocess_rgb(*prepared.pixels, *tensor_config)});
    prepared.tensor->spent = std::chrono::steady_clock::now() - tensor_start;
  }
  return prepared;
}

}  // namespace zembrel
