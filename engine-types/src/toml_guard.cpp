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

  // One ASCII character outside strings and comments.
  std::size_t plain(std::size_t i, char c) {
    const bool blank = c == ' ' || c == '\t' || c == '\r';
    if (c == '#') {
      state_ = Lexeme::Comment;
      return 1;
    }
    if (expect_ == Expect::BareValue) {
      if (!blank && c != ',' && c != ']' && c != '}') return 1;
      expect_ = Expect::AfterValue;
    }
    if (blank) return 1;
    if (c == ',' || c == ']' || c == '}') {
      close_or_next(c);
      return 1;
    }
    if (expect_ == Expect::Key) {
      if (c == '=') expect_ = Expect::Value;
      else if (c == '[' && brackets_.empty()) brackets_.push_back('h');
      else if (c == '"' || c == '\'') return open_string(i, c);
      return 1;
    }
    if (expect_ == Expect::Value) {
      if (c == '"' || c == '\'') return open_string(i, c);
      if (c == '[' || c == '{') {
        brackets_.push_back(c);
        expect_ = c == '[' ? Expect::Value : Expect::Key;
        return 1;
      }
    }
    // A value starts here, or something toml++ will refuse: either way a bare token.
    expect_ = Expect::BareValue;
    return 1;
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
};

}  // namespace

Result<void> refuse_text_toml_cannot_take(std::string_view text) { return Scanner(text).run(); }

}  // namespace zembrel
