#include "zembrel/python/py_fork.h"

#include <pthread.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>

#include <mutex>

#include "zembrel/cpu/ort.h"
#include "zembrel/python/py_errors.h"

namespace zembrel::py {
namespace {

// Written by the fork handlers only.
bool g_busy_at_fork = false;
bool g_forked_while_busy = false;

// ONNX Runtime's own teardown at exit waits for its pool's threads, which a child does not
// have, idle engine or busy: such a child ends right after the exit handlers registered after
// the fork (stdio flushed, nothing freed).
void end_without_library_teardown(int status, void*) noexcept {
  std::fflush(nullptr);
  std::_Exit(status);
}

void before_fork() noexcept { g_busy_at_fork = g_calls_in_flight.load(std::memory_order_relaxed) > 0; }
void in_child() noexcept {
  g_forked_while_busy = g_busy_at_fork;
  if (g_busy_at_fork || ort::runtime_loaded()) on_exit(&end_without_library_teardown, nullptr);
}

}  // namespace

void install_fork_guard() noexcept {
  static std::once_flag installed;
  std::call_once(installed, [] { pthread_atfork(&before_fork, nullptr, &in_child); });
}

bool forked_while_busy() noexcept { return g_forked_while_busy; }

PyObject* raise_forked_while_busy() noexcept {
  return raise_engine_error(
      "This process was forked while an engine call was running in another thread; the engine cannot be used "
      "here. Start worker processes with the \"spawn\" or \"forkserver\" start method "
      "(multiprocessing.get_context(\"spawn\")), or fork while no engine call is running.");
}

}  // namespace zembrel::py
