// A tree of JSON values and its pretty text: keys in ascending byte order, two-space
// indent, shortest round-trip numbers, no trailing newline. Independent of the C locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zembrel {

struct JsonMember;

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  // Kept sorted by key, each key once.
  using Object = std::vector<JsonMember>;

  // Defined below JsonMember: the variant of an Object needs the complete member type.
  JsonValue();  // null
  JsonValue(bool value);
  JsonValue(std::int64_t value);
  JsonValue(std::uint64_t value);
  JsonValue(std::uint32_t value);
  // Widened to double; non-finite values are written null.
  JsonValue(float value);
  JsonValue(double value);
  JsonValue(std::string value);
  JsonValue(std::string_view value);
  JsonValue(const char* value);
  JsonValue(Array value);

  static JsonValue object();

  // Object members: inserts or replaces `key`. Only on objects.
  JsonValue& set(std::string_view key, JsonValue value);
  // Array elements. Only on arrays.
  void push(JsonValue value);

  // Appends the pretty text of the value, nested at `depth`.
  void write(std::string& out, std::size_t depth = 0) const;

 private:
  explicit JsonValue(Object value);

  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> value_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

inline JsonValue::JsonValue() = default;
inline JsonValue::JsonValue(bool value) : value_(value) {}
inline JsonValue::JsonValue(std::int64_t value) : value_(value) {}
inline JsonValue::JsonValue(std::uint64_t value) : value_(value) {}
inline JsonValue::JsonValue(std::uint32_t value) : value_(std::uint64_t{value}) {}
inline JsonValue::JsonValue(float value) : value_(static_cast<double>(value)) {}
inline JsonValue::JsonValue(double value) : value_(value) {}
inline JsonValue::JsonValue(std::string value) : value_(std::move(value)) {}
inline JsonValue::JsonValue(std::string_view value) : value_(std::string(value)) {}
inline JsonValue::JsonValue(const char* value) : value_(std::string(value)) {}
inline JsonValue::JsonValue(Array value) : value_(std::move(value)) {}
inline JsonValue::JsonValue(Object value) : value_(std::move(value)) {}
inline JsonValue JsonValue::object() { return JsonValue(Object{}); }

// A double in the writer's number form: plain with at least one decimal for zero and
// 1e-5 <= |v| < 1e16 ("640.0", "-0.0"), else exponent form ("1e-7", "1.5e20"); null when
// not finite.
std::string json_number_text(double value);

// A JSON string literal: quotes, backslashes and control characters escaped.
void append_json_string(std::string& out, std::string_view text);

}  // namespace zembrel
