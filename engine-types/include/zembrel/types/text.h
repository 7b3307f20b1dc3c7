// Number and text renderings used in messages and log fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zembrel {

// Shortest decimal that reads back to the same value, never in exponent form,
// no fractional part when whole; "NaN", "inf", "-inf" for special values.
std::string float_text(float value);
std::string double_text(double value);

// Debug form: like float_text, but whole numbers keep ".0" ("1.0").
std::string float_debug_text(float value);
std::string double_debug_text(double value);

// Exactly `digits` decimals of the value's exact expansion, ties to even; "NaN", "inf",
// "-inf" for the special values. Independent of the C locale.
std::string fixed_text(float value, int digits);

// "[a, b]".
std::string pair_text(std::int64_t a, std::int64_t b);

// Text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view text);

// The code points of UTF-8 text; each malformed byte becomes U+FFFD.
std::u32string utf8_code_points(std::string_view text);

// Whether the full Unicode lower-case mapping of `text` equals `word`, itself lower-case
// ASCII. Besides ASCII only the Kelvin sign (U+212A) lower-cases to ASCII ('k').
bool lowercase_equals(std::string_view text, std::string_view word) noexcept;

// Unicode White_Space over UTF-8; invalid bytes count as non-blank.
bool is_blank(std::string_view text);
// Removes leading and trailing Unicode White_Space.
std::string_view trim_whitespace(std::string_view text);

// Whether some '/'-separated component of `path` equals `component` exactly.
bool has_path_component(std::string_view path, std::string_view component);
// C0 controls, DEL and the C1 controls encoded in UTF-8 (U+0080..U+009F as 0xC2 0x80..0x9F).
bool has_control_character(std::string_view path) noexcept;

// Unsigned decimal: an optional leading '+', then one or more ASCII digits, no overflow.
bool parse_u64(std::string_view text, std::uint64_t& out);
bool parse_u32(std::string_view text, std::uint32_t& out);

}  // namespace zembrel
