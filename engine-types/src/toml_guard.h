// What toml++ must never be shown.
#pragma once

#include <string_view>

#include "zembrel/types/result.h"

namespace zembrel {

// toml++ 3.3 reaches undefined behaviour when its whitespace test meets some non-ASCII
// characters, which happens wherever it reads characters as bare text. TOML allows none
// outside strings and comments, so such a document is refused with a Toml error naming the
// line and column, before toml++ sees it. Inside strings, the one place toml++ applies that
// test is after a backslash of a multi-line basic string: a non-ASCII character there is
// refused as well. And toml++ rescans a date-like bare value past a blank and a lone digit
// into whatever follows, strings included: that (never valid) value is refused.
Result<void> refuse_text_toml_cannot_take(std::string_view text);

}  // namespace zembrel
