/*
 * Pins the exact text that the number formatters produce and the inputs that the blank test, the
 * trimmer, the unsigned parser and the quoting helper accept or change.
 */
#include <gtest/gtest.h>

#include <limits>

#include "zembrel/types/text.h"

namespace zembrel {
namespace {

// The debug form differs from the display form just for finite whole values: 1.0f is "1" in one
// and "1.0" in the other. Small and large values are written out in full, so 1e-7f gives seven
// decimals.
TEST(FloatText, ShortestRoundTripWithoutExponent) {
  const struct {
    float value;
    const char* display;
    const char* debug;
  } cases[] = {
      {0.8f, "0.8", "0.8"},
      {1.0f, "1", "1.0"},
      {-2.5f, "-2.5", "-2.5"},
      {1e-7f, "0.0000001", "0.0000001"},
      {3e10f, "30000000000", "30000000000.0"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN", "NaN"},
      {std::numeric_limits<float>::infinity(), "inf", "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(float_text(c.value), c.display);
    EXPECT_EQ(float_debug_text(c.value), c.debug);
  }
  EXPECT_EQ(double_text(0.1), "0.1");
  EXPECT_EQ(pair_text(640, -1), "[640, -1]");
}

TEST(TextHelpers, BlankMeansUnicodeWhiteSpaceOnly) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\n"));
  EXPECT_TRUE(is_blank("\xc2\xa0\xe3\x80\x80"));  // no-break space, ideographic space
  EXPECT_FALSE(is_blank(" a "));
  // A lone 0xFF byte is not valid UTF-8 and counts as content, not as white space.
  EXPECT_FALSE(is_blank("\xff"));
  EXPECT_EQ(trim_whitespace("\xe2\x80\x83 12 \t"), "12");
}

TEST(TextHelpers, ParsesUnsigned32) {
  const struct {
    const char* text;
    bool ok;
    std::uint32_t value;
  } cases[] = {
      {"0", true, 0},          {"+3", true, 3},       {"4294967295", true, 4294967295u},
      {"4294967296", false, 0}, {"", false, 0},        {"+", false, 0},
      {"-1", false, 0},        {"1a", false, 0},      {"++1", false, 0},
      {" 1", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint32_t value = 0;
    EXPECT_EQ(parse_u32(c.text, value), c.ok);
    // The output is compared on success alone. 4294967295 is the largest 32-bit value, so one more
    // must fail instead of wrapping to 0.
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(TextHelpers, DebugQuoteEscapes) {
  EXPECT_EQ(debug_quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

}  // namespace
}  // namespace zembrel
