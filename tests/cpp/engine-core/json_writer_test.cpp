/*
 * Checks JSON output byte for byte, since the expectations compare whole strings. Numbers go
 * through json_number_text on their own, strings through append_json_string, and whole trees are
 * built with set and Array and then rendered by text_of. The expected texts fix the layout: sorted
 * keys, two spaces for a level, no trailing newline.
 */
#include "zembrel/core/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zembrel {
namespace {

std::string text_of(const JsonValue& value) {
  std::string out;
  value.write(out);
  return out;
}

TEST(JsonNumberText, UsesPlainFormInsideTheRangeAndExponentsOutsideIt) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {640.0, "640.0"},
      {0.5, "0.5"},
      {static_cast<double>(0.8f), "0.800000011920929"},
      {1e-5, "0.00001"},
      {-1e-5, "-0.00001"},
      {9.9e-6, "9.9e-6"},
      {1e-7, "1e-7"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e20, "1.5e20"},
      {-2.5e-300, "-2.5e-300"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  // Plain digits run from a magnitude of 1e-5 up to just below 1e16: 9.9e-6 and 1e16 already
  // switch to an exponent. NaN and the infinities have no JSON form and become null.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_number_text(c.value), c.text);
  }
}

TEST(JsonValue, WritesNestedValuesWithTwoSpaceIndentAndNoFinalNewline) {
  JsonValue inner = JsonValue::object();
  inner.set("n", std::uint64_t{3});
  JsonValue::Array list;
  list.emplace_back(1.0f);
  list.emplace_back(true);
  list.emplace_back();
  list.push_back(std::move(inner));
  JsonValue document = JsonValue::object();
  document.set("list", JsonValue(std::move(list)));
  document.set("empty_list", JsonValue(JsonValue::Array{}));
  document.set("empty_object", JsonValue::object());
  document.set("negative", std::int64_t{-7});
  EXPECT_EQ(text_of(document),
            "{\n"
            "  \"empty_list\": [],\n"
            "  \"empty_object\": {},\n"
            "  \"list\": [\n"
            "    1.0,\n"
            "    true,\n"
            "    null,\n"
            "    {\n"
            "      \"n\": 3\n"
            "    }\n"
            "  ],\n"
            "  \"negative\": -7\n"
            "}");
  EXPECT_EQ(text_of(JsonValue(JsonValue::Array{})), "[]");
  EXPECT_EQ(text_of(JsonValue::object()), "{}");
}

TEST(JsonValue, OrdersKeysByTheirBytesAndReplacesARepeatedKey) {
  JsonValue object = JsonValue::object();
  // The two-byte key starts with 0xC3, which sorts after the ASCII letters only if bytes compare
  // as unsigned.
  for (const char* key : {"b", "\xC3\xA9", "a", "B", "aa"}) object.set(key, std::uint64_t{1});
  object.set("b", std::uint64_t{2});
  EXPECT_EQ(text_of(object), "{\n  \"B\": 1,\n  \"a\": 1,\n  \"aa\": 1,\n  \"b\": 2,\n  \"\xC3\xA9\": 1\n}");
}

TEST(JsonString, EscapesQuotesBackslashesAndControlCharactersOnly) {
  std::string out;
  // Byte 0x7F and the UTF-8 pair stay raw, while 0x01 and 0x1F take the four-digit form.
  append_json_string(out, std::string("q\" b\\ /\b\f\n\r\t\x01\x1f\x7f \xC3\xA9", 18));
  EXPECT_EQ(out, "\"q\\\" b\\\\ /\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xC3\xA9\"");
}

}  // namespace
}  // namespace zembrel
