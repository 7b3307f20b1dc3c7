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

void AheadCursor::run_job(JobGroup& group, std::unique_lock<std::mutex>& lock) {
  const std::size_t job = group.next_++;
  if (group.next_ == group.jobs_.size()) std::erase_if(posted_, [&](const auto& g) { return g.get() == &group; });
  lock.unlock();
  group.jobs_[job]();
  lock.lock();
  ++group.finished_;
  changed_.notify_all();
}

void AheadCursor::run_worker() {
  const interrupt::Adopt adopted(scope_);
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return stopping_ || !posted_.empty() || claimable(); });
    if (stopping_) return;
    // Items first: the consumer runs side work nobody takes whenever it waits, while of the items
    // it prepares only the one it waits for, unless it runs under PrepareLater.
    if (claimable()) {
      run_claimed(lock);
      continue;
    }
    const std::shared_ptr<JobGroup> group = posted_.front();
    run_job(*group, lock);
  }
}

void AheadCursor::post(std::shared_ptr<JobGroup> jobs) {
  if (jobs->jobs_.empty()) return;
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(jobs));
  }
  changed_.notify_all();
}

void AheadCursor::finish(JobGroup& jobs) {
  std::unique_lock lock(mutex_);
  while (jobs.finished_ < jobs.jobs_.size()) {
    if (jobs.next_ < jobs.jobs_.size()) {
      run_job(jobs, lock);
      continue;
    }
    changed_.wait(lock);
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
    // Side work is the consumer's own, needed soon: it fills the wait.
    if (!posted_.empty()) {
      const std::shared_ptr<JobGroup> group = posted_.front();
      run_job(*group, lock);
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

ParallelFor parallel_for(std::uint32_t threads) {
  return [threads](std::size_t count, const std::function<void(std::size_t)>& work) {
    if (threads == 0 || count < 2) return run_in_order(count, work);
    // Every item has its place from the start: the cursor's window is the whole count.
    const auto workers = static_cast<std::uint32_t>(std::min<std::size_t>(threads, count - 1));
    AheadCursor cursor(count, workers, count, WhileWaiting::PrepareLater, work);
    // Every item runs, so nothing is left unwritten: once the call is interrupted the items
    // find out for themselves and end at once.
    for (std::size_t i = 0; i < count; ++i) {
      while (!cursor.wait_for(i)) {
      }
      cursor.release(i);
    }
  };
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
