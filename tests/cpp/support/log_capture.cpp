/*
 * Stores each log record as an owning copy in one mutex-guarded list and returns filtered copies
 * of it. Both public functions install the sink first, so records logged before the first call to
 * either are not captured.
 */
#include "support/log_capture.h"

#include <mutex>

namespace zembrel::testing {
namespace {

std::mutex g_mutex;
std::vector<CapturedEvent> g_events;

void write(const LogRecord& record) {
  CapturedEvent event{std::string(record.target), record.level, render_log_fields(record.fields), {}};
  for (const LogField& field : record.fields) event.fields.emplace_back(std::string(field.name), field.value);
  // Locked only after rendering, to keep the critical section short.
  std::lock_guard lock(g_mutex);
  g_events.push_back(std::move(event));
}

void ensure_installed() {
  // The static initialiser runs once, even with concurrent callers.
  static const bool installed = install_log_sink(LogSink{[](std::string_view, LogLevel) { return true; }, write});
  (void)installed;
}

}  // namespace

void clear_captured_events() {
  ensure_installed();
  std::lock_guard lock(g_mutex);
  g_events.clear();
}

std::vector<CapturedEvent> captured_events(std::string_view target) {
  ensure_installed();
  std::lock_guard lock(g_mutex);
  std::vector<CapturedEvent> out;
  for (const CapturedEvent& event : g_events)
    if (target.empty() || event.target == target) out.push_back(event);
  return out;
}

}  // namespace zembrel::testing
