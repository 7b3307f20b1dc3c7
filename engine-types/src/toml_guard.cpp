#include "toml_guard.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace zembrel {
namespace {

enum class Lexeme : std::uint8_t { Plain, Comment, BasicString, LiteralString, MultiBasicString, MultiLiteralString };

// What toml++ expects next outside strings. A bare value (number, boolean, date) runs to the
// next blank, comma, bracket, brace or hash: toml++ reads all of it as one token, quotes
// included, so a quote opens a string only where a key or value may begin.
enum class Expect : std::uint8_t { Key, Value, BareValue, AfterValue };

bool is_basic(Lexeme state) { return state == Lexeme::BasicString || state == Lexeme::MultiBasicString; }
bool is_multi_line(Lexeme state) { return state == Lexeme::MultiBasicString || state == Lexeme::MultiLiteralString; }

std::size_t quote_run(std::string_view text, std::size_t at, char quote) {
  std::size_t end = at;
  while (end < text.size() && text[end] == quote) ++end;
  return end - at;
}

std::string code_point_text(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(at);
  std::size_t length = lead >= 0xF8 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  char32_t c = length == 4 ? lead & 0x07u : length == 3 ? lead & 0x0Fu : lead & 0x1Fu;
  if (length > text.size() - at) length = 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) length = 0;
    c = (c << 6) | (byte(at + k) & 0x3Fu);
  }
  char out[32];
  if (length == 0) std::snprintf(out, sizeof out, "byte 0x%02X", static_cast<unsigned>(lead));
  else std::snprintf(out, sizeof out, "character U+%04X", static_cast<unsigned>(c));
  return out;
}

Error refusal(std::string_view text, std::size_t at, std::string_view where, std::size_t line, std::size_t column) {
  return Error::of(ErrorKind::Toml, "unexpected " + code_point_text(text, at) + " " + std::string(where) +
                                        " at line " + std::to_string(line) + ", column " + std::to_string(column));
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  Result<void> run() {
    // A byte-order mark may open the document.
    std::size_t i = text_.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    while (i < text_.size()) {
      const char c = text_[i];
      if (c == '\n') {
        if (state_ == Lexeme::Plain) ZEMBREL_TRY(after_lone_digit(c));
        new_line();
        ++i;
        continue;
      }
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column_;
      ZEMBREL_ASSIGN(std::size_t step, visit(i));
      i += step;
    }
    return Ok{};
  }

 private:
  void new_line() {
    ++line_;
    column_ = 0;
    // A backslash that ends a line of a multi-line basic string skips the blanks that follow.
    if (escaped_ && state_ == Lexeme::MultiBasicString) skipping_blanks_ = true;
    escaped_ = false;
    if (is_multi_line(state_)) return;
    state_ = Lexeme::Plain;
    // Only arrays go on over several lines.
    if (!brackets_.empty() && brackets_.back() == '[') {
      if (expect_ == Expect::BareValue) expect_ = Expect::AfterValue;
    } else {
      brackets_.clear();
      expect_ = Expect::Key;
    }
  }

  // toml++ scans a bare value of ten characters with '-' as the fifth and eighth (underscores
  // not counted) on past one blank as a date-time; when a lone digit and then the value's end
  // follow, it breaks its own assumption and tests the characters after it, strings and
  // comments included, with its whitespace test, which has no answer for U+00A1-U+0499,
  // U+2C5E-U+3057 (but U+3000) and U+FB26-U+FEFE. Such a value is never valid TOML: refused.
  void track_bare(char c) {
    if (c == '_') return;
    if (bare_chars_ == 0) date_like_ = c >= '0' && c <= '9';
    if (bare_chars_ == 4 || bare_chars_ == 7) date_like_ = date_like_ && c == '-';
    ++bare_chars_;
  }

  Result<void> after_lone_digit(char c) {
    const DateGap gap = date_gap_;
    date_gap_ = DateGap::None;
    if (gap == DateGap::Blank && c >= '0' && c <= '9') {
      date_gap_ = DateGap::Digit;
      digit_column_ = column_;
    }
    // toml++'s value terminators: blanks, '\n' to '\r', ',', ']', '}' and '#'.
    const bool value_end = c == ' ' || c == '\t' || (c >= '\n' && c <= '\r') || c == ',' || c == ']' || c == '}' || c == '#';
    if (gap == DateGap::Digit && value_end)
      return Error::of(ErrorKind::Toml, "unexpected lone digit after a date-like value at line " + std::to_string(line_) +
                                            ", column " + std::to_string(digit_column_));
    return Ok{};
  }

  // One ASCII character outside strings and comments.
  Result<std::size_t> plain(std::size_t i, char c) {
    ZEMBREL_TRY(after_lone_digit(c));
    const bool blank = c == ' ' || c == '\t' || c == '\r';
    if (c == '#') {
      state_ = Lexeme::Comment;
      return std::size_t{1};
    }
    if (expect_ == Expect::BareValue) {
      if (!blank && c != ',' && c != ']' && c != '}') {
        track_bare(c);
        return std::size_t{1};
      }
      expect_ = Expect::AfterValue;
      if (c == ' ' && bare_chars_ == 10 && date_like_) date_gap_ = DateGap::Blank;
    }
    if (blank) return std::size_t{1};
    if (c == ',' || c == ']' || c == '}') {
      close_or_next(c);
      return std::size_t{1};
    }
    if (expect_ == Expect::Key) {
      if (c == '=') expect_ = Expect::Value;
      else if (c == '[' && brackets_.empty()) brackets_.push_back('h');
      else if (c == '"' || c == '\'') return open_string(i, c);
      return std::size_t{1};
    }
    if (expect_ == Expect::Value) {
      if (c == '"' || c == '\'') return open_string(i, c);
      if (c == '[' || c == '{') {
        brackets_.push_back(c);
        expect_ = c == '[' ? Expect::Value : Expect::Key;
        return std::size_t{1};
      }
    }
    // A value starts here, or something toml++ will refuse: either way a bare token.
    expect_ = Expect::BareValue;
    bare_chars_ = 0;
    track_bare(c);
    return std::size_t{1};
  }

  void close_or_next(char c) {
    const char open = brackets_.empty() ? '\0' : brackets_.back();
    if (c == ',') {
      expect_ = open == '[' ? Expect::Value : Expect::Key;
      return;
    }
    if ((c == ']' && (open == '[' || open == 'h')) || (c == '}' && open == '{')) brackets_.pop_back();
    expect_ = open == 'h' ? Expect::Key : Expect::AfterValue;
  }

  // Bytes consumed at `i`, whose character the column already counts.
  Result<std::size_t> visit(std::size_t i) {
    const char c = text_[i];
    const bool ascii = static_cast<unsigned char>(c) < 0x80;
    const bool blank = c == ' ' || c == '\t' || c == '\r';
    if (state_ == Lexeme::Comment) return std::size_t{1};
    if (state_ == Lexeme::Plain) {
      if (!ascii) return refusal(text_, i, "outside a string or comment", line_, column_);
      return plain(i, c);
    }
    if (skipping_blanks_) {
      if (blank) return std::size_t{1};
      skipping_blanks_ = false;
      if (!ascii) return refusal(text_, i, "after a line-ending backslash", line_, column_);
    }
    if (escaped_) {
      escaped_ = false;
      if (!ascii) return refusal(text_, i, "after a backslash", line_, column_);
      if (blank && state_ == Lexeme::MultiBasicString) skipping_blanks_ = true;
      return std::size_t{1};
    }
    if (c == '\\' && is_basic(state_)) {
      escaped_ = true;
      return std::size_t{1};
    }
    const char quote = is_basic(state_) ? '"' : '\'';
    if (c != quote) return std::size_t{1};
    if (!is_multi_line(state_)) {
      close_string();
      return std::size_t{1};
    }
    // Up to two quotes may stand just before the closing three.
    const std::size_t run = quote_run(text_, i, quote);
    column_ += run - 1;
    if (run >= 3) close_string();
    return run;
  }

  std::size_t open_string(std::size_t i, char quote) {
    const bool triple = quote_run(text_, i, quote) >= 3;
    state_ = quote == '"' ? (triple ? Lexeme::MultiBasicString : Lexeme::BasicString)
                          : (triple ? Lexeme::MultiLiteralString : Lexeme::LiteralString);
    if (!triple) return 1;
    column_ += 2;
    return 3;
  }

  void close_string() {
    state_ = Lexeme::Plain;
    if (expect_ == Expect::Value) expect_ = Expect::AfterValue;
  }

  std::string_view text_;
  Lexeme state_ = Lexeme::Plain;
  std::size_t line_ = 1;
  std::size_t column_ = 0;  // in characters
  Expect expect_ = Expect::Key;
  std::string brackets_;  // open arrays '[', inline tables '{' and a table header 'h'
  bool escaped_ = false;
  bool skipping_blanks_ = false;
  // The bare value being read: characters but underscores, and whether it can be a date.
  std::size_t bare_chars_ = 0;
  bool date_like_ = false;
  enum class DateGap : std::uint8_t { None, Blank, Digit };
  DateGap date_gap_ = DateGap::None;
  std::size_t digit_column_ = 0;
};

}  // namespace

Result<void> refuse_text_toml_cannot_take(std::string_view text) { return Scanner(text).run(); }

}  // namespace zembrel
