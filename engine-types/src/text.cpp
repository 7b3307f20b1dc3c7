/*
 * Text helpers for number formatting and parsing, quoting, UTF-8 decoding, trimming and path
 * checks. The float formatters share one routine that turns shortest scientific digits into
 * positional notation, and the debug variants add a point to it. Trimming and code point
 * conversion rest on one UTF-8 decoder, which reports malformed input as length 0 and leaves each
 * caller to decide what follows.
 */
#include "zembrel/types/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace zembrel {
namespace {

// Shortest round-trip digits, laid out in positional notation (as "3e10" -> "30000000000").
template <class F>
std::string shortest_fixed(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
  // the buffer has room to spare.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e_pos = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = 0;
  // from_chars accepts a leading '-' but not a '+', so a '+' is stepped over first.
  std::from_chars(text.data() + e_pos + 1 + (text[e_pos + 1] == '+'), text.data() + text.size(), exponent);
  // The decimal point sits after digit number exponent + 1.
  const int point = exponent + 1;
  // 0.00125 arrives as "1.25e-03": digits "125", point -2, so two zeros go between "0." and the
  // digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 1500 arrives as "1.5e+03": digits "15", point 4, so two zeros are appended and no decimal
    // point is written.
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // 12.5 arrives as "1.25e+01": point 2 splits "125" into "12" and "5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Keeps a whole number recognisable as a float: 3 becomes "3.0", while 0.5, "NaN" and "inf" stay
// as they are.
template <class F>
std::string with_point(F value) {
  std::string text = shortest_fixed(value);
  if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one UTF-8 sequence at `i`; returns its length, 0 when malformed.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  // The length test comes before any continuation byte is read, so a sequence cut off by the end
  // of the text counts as malformed.
  if (len == 0 || i + len > s.size()) return 0;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  out = c;
  return len;
}

// Length of the white-space character ending at `end`, 0 when none.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // Tries the shortest length first. A continuation byte can't begin a sequence, so for U+3000 (E3
  // 80 80) lengths 1 and 2 fail and length 3 decodes.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    char32_t c = 0;
    if (decode_utf8(s, end - len, c) == len) return is_white_space(c) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string float_text(float value) { return shortest_fixed(value); }
std::string double_text(double value) { return shortest_fixed(value); }
std::string float_debug_text(float value) { return with_point(value); }
std::string double_debug_text(double value) { return with_point(value); }

std::string fixed_text(float value, int digits) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The widening is exact; to_chars rounds the exact expansion, ties to even.
  char buffer[96];
  // The largest float has 39 integer digits, so with a sign and a point up to 55 decimals fit. As
  // an example of the tie rule, 0.125 with two digits gives "0.12".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value), std::chars_format::fixed,
                                 digits);
  if (ec != std::errc()) return "NaN";
  return std::string(buffer, end);
}

std::string pair_text(std::int64_t a, std::int64_t b) {
  std::string text = "[";
  text += std::to_string(a);
  text += ", ";
  text += std::to_string(b);
  text += ']';
  return text;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buffer[12];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
          out += buffer;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::u32string utf8_code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t len = decode_utf8(text, i, c);
    // A malformed sequence costs one byte and yields one U+FFFD, so the loop always advances and
    // picks up again at the next byte.
    out += len == 0 ? U'\uFFFD' : c;
    i += len == 0 ? 1 : len;
  }
  return out;
}

// `word` must already be lowercase, as only `text` is folded. Besides A-Z, the Kelvin sign U+212A
// folds to 'k'; it takes three bytes of `text` but one of `word`, hence the two indexes.
bool lowercase_equals(std::string_view text, std::string_view word) noexcept {
  static constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";
  std::size_t w = 0;
  for (std::size_t i = 0; i < text.size(); ++i, ++w) {
    if (w == word.size()) return false;
    char c = text[i];
    if (text.substr(i, kKelvinSign.size()) == kKelvinSign) {
      c = 'k';
      i += kKelvinSign.size() - 1;
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != word[w]) return false;
  }
  return w == word.size();
}

bool is_blank(std::string_view text) { return trim_whitespace(text).empty(); }

// Trims Unicode white space, not just ASCII. A malformed byte counts as content and stops the
// trimming on its side.
std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    std::size_t len = decode_utf8(text, begin, c);
    if (len == 0 || !is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  // Never goes below `begin`, so an all-blank text gives an empty view.
  while (end > begin) {
    std::size_t len = white_space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

// Compares whole components between slashes: ".." is found in "a/../b" but not in "a/..b".
bool has_path_component(std::string_view path, std::string_view component) {
  std::size_t start = 0;
  // The `<=` lets the empty component after a trailing slash, or that of an empty path, be
  // compared too.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == component) return true;
    start = end + 1;
  }
  return false;
}

bool has_control_character(std::string_view path) noexcept {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F, the second control range, are encoded as C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(path[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

// Accepts one leading '+' and then decimal digits only. `out` is written only on success.
bool parse_u64(std::string_view text, std::uint64_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so nothing wraps: after 1844674407370955161 a final 5 gives
    // exactly the maximum and passes, while a 6 is refused.
    if (value > (kMax - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

bool parse_u32(std::string_view text, std::uint32_t& out) {
  std::uint64_t value = 0;
  if (!parse_u64(text, value) || value > 0xFFFFFFFFu) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

}  // namespace zembrel
