/*
 * Passes the engine's log records on to Python's logging module. bridge_enabled filters by cached
 * level without the interpreter lock; bridge_write takes that lock, finds the target's logger and
 * hands it a record. A target's first record passes the filter because nothing is cached yet, and
 * writing it fills the cache that later filtering reads. The mutex guards only the map and is
 * never held across a Python call, so it cannot deadlock with the interpreter lock.
 */
#include "zembrel/python/log_bridge.h"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "zembrel/python/py_ref.h"
#include "zembrel/types/log.h"

namespace zembrel::py {
namespace {

struct CachedLogger {
  PyObject* logger;               // owned, kept for the process
  std::optional<int> effective;  // none: no level is enabled
};

std::mutex g_cache_mutex;
// Never cleared: loggers and levels are cached for the life of the process.
std::unordered_map<std::string, CachedLogger>& cache() {
  // Allocated and never deleted, so static destruction at exit cannot take the map from a thread
  // that still logs.
  static auto* entries = new std::unordered_map<std::string, CachedLogger>();
  return *entries;
}

int python_level(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return 40;
    case LogLevel::Warn: return 30;
    case LogLevel::Info: return 20;
    case LogLevel::Debug: return 10;
    case LogLevel::Trace: return 5;
  }
  return 5;
}

// Returns a copy so the mutex is free again before use; the logger pointer stays valid because
// entries are never removed.
std::optional<CachedLogger> cached(std::string_view target) {
  std::lock_guard lock(g_cache_mutex);
  auto it = cache().find(std::string(target));
  if (it == cache().end()) return std::nullopt;
  return it->second;
}

bool bridge_enabled(std::string_view target, LogLevel level) {
  if (level == LogLevel::Trace) return false;
  auto entry = cached(target);
  // An unknown target passes, since only bridge_write can look up its level. Once cached with 20,
  // Info (20) passes and Debug (10) does not.
  if (!entry) return true;
  return entry->effective && python_level(level) >= *entry->effective;
}

std::string logger_name(std::string_view target) {
  std::string name;
  for (std::size_t i = 0; i < target.size(); ++i) {
    // "a::b" becomes "a.b", so logging sees a parent and a child. At the last character compare
    // sees one character only, and a lone colon is copied.
    if (target.compare(i, 2, "::") == 0) {
      name += '.';
      ++i;
    } else {
      name += target[i];
    }
  }
  return name;
}

// Drops the error a logging call left: a failing handler must not fail the emitting call.
// Ctrl-C that Python's signal handler turned into KeyboardInterrupt meanwhile is not the
// record's failure: it is signalled again, for the call's next check or the interpreter.
void drop_error() {
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) PyErr_SetInterrupt();
  PyErr_Clear();
}

bool is_enabled_for(PyObject* logger, int level) {
  PyRef answer = PyRef::steal(PyObject_CallMethod(logger, "isEnabledFor", "i", level));
  if (!answer) {
    drop_error();
    return false;
  }
  int truth = PyObject_IsTrue(answer.get());
  if (truth < 0) drop_error();
  return truth == 1;
}

std::optional<int> effective_level(PyObject* logger) {
  // Ascending, so the first hit is the lowest enabled level: a logger at INFO gives 20, one at
  // CRITICAL gives none.
  for (int level : {5, 10, 20, 30, 40})
    if (is_enabled_for(logger, level)) return level;
  return std::nullopt;
}

PyRef get_logger(const std::string& name) {
  PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
  if (!logging) return {};
  return PyRef::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", name.c_str()));
}

void hand_to_logger(PyObject* logger, const std::string& name, int level, const LogRecord& record,
                    const std::string& message) {
  // Asked again of the live logger, because a target's first record arrives unfiltered and levels
  // can change after caching.
  if (!is_enabled_for(logger, level)) return;
  PyRef file = record.file ? text(record.file) : PyRef::borrow(Py_None);
  // With empty args logging does no % formatting, so a percent sign in the message stays as it is.
  PyRef args = PyRef::steal(PyTuple_New(0));
  // N takes over the released message reference, while O leaves file and args to their PyRefs.
  PyRef log_record = PyRef::steal(PyObject_CallMethod(logger, "makeRecord", "siOiNOO", name.c_str(), level, file.get(),
                                                      static_cast<int>(record.line), text(message).release(),
                                                      args.get(), Py_None));
  if (!log_record) return;
  PyRef handled = PyRef::steal(PyObject_CallMethod(logger, "handle", "O", log_record.get()));
}

void bridge_write(const LogRecord& record) {
  if (!bridge_enabled(record.target, record.level)) return;
  if (!Py_IsInitialized()) return;
  GilAcquire gil;
  PyObject *saved_type = nullptr, *saved_value = nullptr, *saved_traceback = nullptr;
  // The emitting code may have a Python error pending; it is set aside because Python calls must
  // not run with one set, and put back at the end.
  PyErr_Fetch(&saved_type, &saved_value, &saved_traceback);

  const std::string message = render_log_fields(record.fields);
  const std::string name = logger_name(record.target);
  const int level = python_level(record.level);
  auto entry = cached(record.target);
  PyRef logger = entry ? PyRef::borrow(entry->logger) : get_logger(name);
  if (logger) {
    hand_to_logger(logger.get(), name, level, record, message);
    drop_error();
    if (!entry) {
      CachedLogger fresh{logger.get(), effective_level(logger.get())};
      std::lock_guard lock(g_cache_mutex);
      // Of two threads racing on a new target only the one whose insert succeeds adds the cache's
      // reference.
      if (cache().emplace(std::string(record.target), fresh).second) Py_INCREF(fresh.logger);
    }
  }
  drop_error();
  PyErr_Restore(saved_type, saved_value, saved_traceback);
}

}  // namespace

void install_log_bridge() noexcept { (void)install_log_sink(LogSink{&bridge_enabled, &bridge_write}); }

}  // namespace zembrel::py
