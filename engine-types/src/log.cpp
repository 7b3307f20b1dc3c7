/*
 * Passes log records to one sink that can be installed once per process. Until then nothing is
 * enabled and events are dropped.
 */
#include "zembrel/types/log.h"

#include <atomic>

namespace zembrel {
namespace {

struct InstalledSink {
  LogSink sink;
};

std::atomic<const InstalledSink*> g_sink{nullptr};

}  // namespace

bool install_log_sink(LogSink sink) noexcept {
  // Lives for the process: records may be emitted from any thread until exit.
  static InstalledSink installed{sink};
  const InstalledSink* expected = nullptr;
  return g_sink.compare_exchange_strong(expected, &installed, std::memory_order_acq_rel);
}

bool log_enabled(std::string_view target, LogLevel level) noexcept {
  const InstalledSink* installed = g_sink.load(std::memory_order_acquire);
  return installed != nullptr && installed->sink.enabled(target, level);
}

// Does not ask the sink whether the level is enabled; that is what log_enabled is for. The record
// only points at the caller's fields, which live until write returns.
void log_event(std::string_view target, LogLevel level, std::initializer_list<LogField> fields,
               std::source_location where) noexcept {
  const InstalledSink* installed = g_sink.load(std::memory_order_acquire);
  if (installed == nullptr) return;
  LogRecord record{target, level, std::span<const LogField>(fields.begin(), fields.size()), where.file_name(),
                   where.line()};
  installed->sink.write(record);
}

std::string render_log_fields(std::span<const LogField> fields) {
  std::string text;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const LogField& field = fields[i];
    if (i > 0) text += ' ';
    // Only a leading field named "message" is written bare: message "done" and n 3 give "done
    // n=3".
    if (i == 0 && field.name == "message") {
      text += field.value;
    } else {
      text += field.name;
      text += '=';
      text += field.value;
    }
  }
  return text;
}

}  // namespace zembrel
