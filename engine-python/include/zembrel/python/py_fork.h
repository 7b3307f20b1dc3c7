// fork() while an engine call runs in another thread. The child keeps only the forking thread:
// the locks that call held and the threads it ran (batch workers, ONNX Runtime's pool at work)
// are gone for good, so the child of such a fork refuses every call with a clear error and
// never touches the engine's state, not even to free it. The child of an idle engine works as
// before. Calls are counted while they hold the interpreter lock, which os.fork() holds too.
#pragma once

#include <Python.h>

#include <atomic>

namespace zembrel::py {

// Registers the fork handlers, once per process.
void install_fork_guard() noexcept;

// True in the child of a fork made while a call was running.
bool forked_while_busy() noexcept;
// Raises the error every call of such a child gives; returns nullptr.
PyObject* raise_forked_while_busy() noexcept;

inline std::atomic<int> g_calls_in_flight{0};

// One entry point's call, counted for its whole length.
class CallInFlight {
 public:
  CallInFlight() noexcept { g_calls_in_flight.fetch_add(1, std::memory_order_relaxed); }
  ~CallInFlight() { g_calls_in_flight.fetch_sub(1, std::memory_order_relaxed); }
  CallInFlight(const CallInFlight&) = delete;
  CallInFlight& operator=(const CallInFlight&) = delete;
};

}  // namespace zembrel::py
