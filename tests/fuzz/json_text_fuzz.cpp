// The JSON writer's numbers and strings read back. A double (the input's first 8 bytes) writes as
// JSON number text that parses to the same bits, or null when not finite; a string (the whole
// input) writes as a literal with no raw control character that unescapes to the input.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "zembrel/core/json_writer.h"

namespace {

using zembrel::fuzz::disagree;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.' && (++i, !digits())) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

void check_number(double value) {
  const std::string text = zembrel::json_number_text(value);
  if (!std::isfinite(value)) {
    if (text != "null") disagree("a non-finite number wrote " + text);
    return;
  }
  if (!is_json_number(text)) disagree("not JSON number text: " + text);
  double back = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
  if (ec != std::errc() || end != text.data() + text.size() ||
      std::bit_cast<std::uint64_t>(back) != std::bit_cast<std::uint64_t>(value))
    disagree("number text does not read back: " + text);
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The literal's content, or disagree() on anything a JSON reader would refuse.
std::string unescaped(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') disagree("string literal not quoted");
  std::string out;
  for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
    const char c = literal[i];
    if (static_cast<unsigned char>(c) < 0x20) disagree("raw control character in a string literal");
    if (c == '"') disagree("unescaped quote in a string literal");
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i + 1 >= literal.size()) disagree("escape at the end of a string literal");
    static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
    if (const std::size_t k = kFrom.find(literal[i]); k != std::string_view::npos) {
      out += kTo[k];
      continue;
    }
    if (literal[i] != 'u' || i + 5 >= literal.size()) disagree("unknown escape in a string literal");
    int code = 0;
    for (std::size_t k = 1; k <= 4; ++k) {
      const int digit = hex_value(literal[i + k]);
      if (digit < 0) disagree("bad \\u escape in a string literal");
      code = code * 16 + digit;
    }
    // The writer escapes only control characters this way.
    if (code >= 0x20) disagree("\\u escape of a printable character");
    out += static_cast<char>(code);
    i += 4;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= sizeof(double)) {
    double value = 0.0;
    std::memcpy(&value, data, sizeof value);
    check_number(value);
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string literal;
  zembrel::append_json_string(literal, text);
  if (unescaped(literal) != text) disagree("string literal does not read back");
  return 0;
}
