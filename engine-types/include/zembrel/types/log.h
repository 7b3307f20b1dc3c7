// Structured log events: a target, a level, a message and named fields.
// One process-wide sink receives them; without one they are dropped.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "zembrel/types/text.h"

namespace zembrel {

enum class LogLevel : std::uint8_t { Error, Warn, Info, Debug, Trace };

// One named field, its value already rendered as it will be written.
struct LogField {
  std::string_view name;
  std::string value;
};

struct LogRecord {
  std::string_view target;
  LogLevel level;
  std::span<const LogField> fields;
  const char* file;
  std::uint32_t line;
};

struct LogSink {
  // Cheap pre-check, called from any thread before fields are rendered.
  bool (*enabled)(std::string_view target, LogLevel level);
  void (*write)(const LogRecord& record);
};

// Installs the sink once per process; later calls return false and change nothing.
bool install_log_sink(LogSink sink) noexcept;
bool log_enabled(std::string_view target, LogLevel level) noexcept;
void log_event(std::string_view target, LogLevel level, std::initializer_list<LogField> fields,
               std::source_location where = std::source_location::current()) noexcept;

// "message" first as plain text, then " name=value" for every other field.
std::string render_log_fields(std::span<const LogField> fields);

inline LogField log_message(std::string text) { return {"message", std::move(text)}; }
// Text values in their debug rendering (quoted, escaped).
inline LogField log_field(std::string_view name, std::string_view text) { return {name, debug_quote(text)}; }
inline LogField log_field(std::string_view name, const char* text) { return log_field(name, std::string_view(text)); }
inline LogField log_field(std::string_view name, const std::string& text) {
  return log_field(name, std::string_view(text));
}
template <class N>
  requires std::is_integral_v<N>
LogField log_field(std::string_view name, N number) {
  if constexpr (std::is_same_v<N, bool>) return {name, number ? "true" : "false"};
  else return {name, std::to_string(number)};
}
inline LogField log_field(std::string_view name, float number) { return {name, float_debug_text(number)}; }
inline LogField log_field(std::string_view name, double number) { return {name, double_debug_text(number)}; }
// A value the event records in display form: written as plain text.
inline LogField log_display(std::string_view name, std::string text) { return {name, std::move(text)}; }

}  // namespace zembrel

// Renders fields only when some sink wants the event.
#define ZEMBREL_LOG(target, level, ...)                                  \
  do {                                                                   \
    if (::zembrel::log_enabled(target, level))                           \
      ::zembrel::log_event(target, level, {__VA_ARGS__});                \
  } while (0)
#define ZEMBREL_WARN(target, ...) ZEMBREL_LOG(target, ::zembrel::LogLevel::Warn, __VA_ARGS__)
#define ZEMBREL_INFO(target, ...) ZEMBREL_LOG(target, ::zembrel::LogLevel::Info, __VA_ARGS__)
#define ZEMBREL_DEBUG(target, ...) ZEMBREL_LOG(target, ::zembrel::LogLevel::Debug, __VA_ARGS__)
