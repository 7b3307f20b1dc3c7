/*
 * Checks how log fields are rendered as one line of text, with and without a leading message.
 */
#include <gtest/gtest.h>

#include "zembrel/types/log.h"

namespace zembrel {
namespace {

TEST(LogFields, MessageFirstThenNameValuePairs) {
  // Strings are quoted with inner quotes escaped, log_display text stays bare, and 2.0 keeps its
  // decimal so that it still reads as a float.
  const LogField fields[] = {log_message("hello world"), log_field("path", "a \"b\""), log_field("count", 3u),
                             log_field("ratio", 0.5f), log_field("whole", 2.0f), log_display("shown", "as-is")};
  EXPECT_EQ(render_log_fields(fields), "hello world path=\"a \\\"b\\\"\" count=3 ratio=0.5 whole=2.0 shown=as-is");
}

TEST(LogFields, EventWithoutMessageStartsWithItsFirstField) {
  const LogField fields[] = {log_field("stage", "audio.decode"), log_field("duration_ns", 1200ull)};
  EXPECT_EQ(render_log_fields(fields), "stage=\"audio.decode\" duration_ns=1200");
}

}  // namespace
}  // namespace zembrel
