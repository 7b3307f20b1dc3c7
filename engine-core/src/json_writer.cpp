/*
 * Builds a tree of JSON values and writes it as indented text, appending to one string that is
 * passed down the recursion. Containers write their children one level deeper, at two spaces a
 * level. Members are placed in key order as they are set, so the order of the calls does not show
 * in the output. Numbers that are not finite become null, because JSON has no form for them.
 */
#include "zembrel/core/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "zembrel/types/text.h"

namespace zembrel {
namespace {

void indent(std::string& out, std::size_t depth) { out.append(depth * 2, ' '); }

// "1.5e+20" -> "1.5e20", "1e-07" -> "1e-7": shortest digits, no plus sign, no leading zeros.
std::string exponent_text(double value) {
  char buffer[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return "null";
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e_pos = text.find('e');
  int exponent = 0;
  const char* digits = text.data() + e_pos + 1;
  // from_chars accepts a minus sign but not a plus. Parsing the exponent and printing it again is
  // what drops the leading zeros: "-07" becomes -7.
  if (*digits == '+') ++digits;
  std::from_chars(digits, text.data() + text.size(), exponent);
  std::string out(text.substr(0, e_pos));
  out += 'e';
  char exponent_buffer[16];
  auto [exponent_end, exponent_ec] = std::to_chars(exponent_buffer, exponent_buffer + sizeof exponent_buffer, exponent);
  if (exponent_ec != std::errc()) return "null";
  out.append(exponent_buffer, exponent_end);
  return out;
}

template <class N>
void append_integer(std::string& out, N value) {
  // The longest 64-bit values, signed or unsigned, take 20 characters.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec == std::errc()) out.append(buffer, end);
}

// The opening bracket is not indented, because the caller has already placed the position, after a
// key or an indent. Separators go before each item but the first, so no comma trails. An empty
// container stays on one line, as [] or {}.
template <class Items, class WriteItem>
void write_container(std::string& out, std::size_t depth, const Items& items, char open, char close,
                     WriteItem&& write_item) {
  out += open;
  if (items.empty()) {
    out += close;
    return;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    indent(out, depth + 1);
    write_item(items[i]);
  }
  out += '\n';
  indent(out, depth);
  out += close;
}

}  // namespace

std::string json_number_text(double value) {
  if (!std::isfinite(value)) return "null";
  const double magnitude = std::fabs(value);
  // Zero is tested by itself because it lies below the lower bound. 1e16 is the first power of ten
  // to take the exponent form, giving "1e16".
  if (value == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16)) return double_debug_text(value);
  return exponent_text(value);
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
      }
    }
  }
  out += '"';
}

// Replaces the value of a key already present, so keys stay unique. The value must already hold an
// object, otherwise std::get throws. The returned reference may be invalidated by the next
// insertion into the same object.
JsonValue& JsonValue::set(std::string_view key, JsonValue value) {
  Object& members = std::get<Object>(value_);
  // std::string orders by unsigned bytes, which is the byte order of the UTF-8 text.
  auto at = std::lower_bound(members.begin(), members.end(), key,
                             [](const JsonMember& member, std::string_view k) { return member.key < k; });
  if (at != members.end() && at->key == key) {
    at->value = std::move(value);
    return at->value;
  }
  return members.insert(at, JsonMember{std::string(key), std::move(value)})->value;
}

// Throws unless the value already holds an array; null is not turned into one.
void JsonValue::push(JsonValue value) { std::get<Array>(value_).push_back(std::move(value)); }

// depth is the level of this value itself, used to indent its closing bracket; its children are
// written at depth + 1.
void JsonValue::write(std::string& out, std::size_t depth) const {
  struct Visitor {
    std::string& out;
    std::size_t depth;
    void operator()(std::monostate) const { out += "null"; }
    void operator()(bool value) const { out += value ? "true" : "false"; }
    void operator()(std::int64_t value) const { append_integer(out, value); }
    void operator()(std::uint64_t value) const { append_integer(out, value); }
    void operator()(double value) const { out += json_number_text(value); }
    void operator()(const std::string& value) const { append_json_string(out, value); }
    void operator()(const Array& items) const {
      write_container(out, depth, items, '[', ']', [&](const JsonValue& item) { item.write(out, depth + 1); });
    }
    void operator()(const Object& members) const {
      write_container(out, depth, members, '{', '}', [&](const JsonMember& member) {
        append_json_string(out, member.key);
        out += ": ";
        member.value.write(out, depth + 1);
      });
    }
  };
  std::visit(Visitor{out, depth}, value_);
}

}  // namespace zembrel
