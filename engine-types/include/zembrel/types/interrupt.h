// Stopping long engine work when the host asks (Ctrl-C).
//
// The binding installs one probe for the process and opens a Scope on the thread that runs a
// call with the interpreter lock released. Any loop of engine-core or engine-cpu calls check()
// between steps of its work (an image, a window, a batch, a block of frames): it costs a clock
// read, and at most every 20 ms, on the scope's own thread, it asks the probe whether a signal
// is pending. Once the probe said yes, every check of that scope, on its thread and on worker
// threads that adopted it, fails with ErrorKind::Interrupted; the loop returns that error as
// is and the call ends with it. Threads without a scope (and calls from C++ alone) are never
// interrupted.
#pragma once

#include <atomic>
#include <chrono>

#include "zembrel/types/result.h"

namespace zembrel::interrupt {

// True when the work should stop; called without engine locks the probe could need.
using Probe = bool (*)() noexcept;
void install(Probe probe) noexcept;

class Scope {
 public:
  Scope() noexcept;
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  bool interrupted() const noexcept { return stop_.load(std::memory_order_relaxed); }

 private:
  friend Result<void> check();
  std::atomic<bool> stop_{false};
  std::chrono::steady_clock::time_point next_probe_;
  Scope* previous_;
  bool previous_owner_;
};

// The scope of this thread, or nullptr.
Scope* current() noexcept;

// A worker thread's share in the scope of the thread that started it (nullptr: none).
class Adopt {
 public:
  explicit Adopt(Scope* scope) noexcept;
  ~Adopt();
  Adopt(const Adopt&) = delete;
  Adopt& operator=(const Adopt&) = delete;

 private:
  Scope* previous_;
  bool previous_owner_;
};

// Interrupted once this thread's scope was asked to stop; Ok otherwise.
Result<void> check();

}  // namespace zembrel::interrupt
