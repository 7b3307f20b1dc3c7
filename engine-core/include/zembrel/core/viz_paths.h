// Where the pictures of a batch go below an output directory: the inputs' common
// directory, and each input's place below it. Plain functions on path texts; "/" separates
// components, repeated and trailing separators and inner "." components are ignored, and a
// leading "." stays a component of its own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembrel::viz {

// The deepest directory every path's parent starts with, component by component (the
// path /a/bc does not start with /a/b); empty when there is none.
std::string longest_common_prefix(const std::vector<std::string>& paths);

// The path below the prefix (the path itself for an empty prefix); its file name alone
// when it is not below the prefix, is absolute or holds a ".." component, so that nothing
// lands outside the output directory.
std::string visualization_relative_path(std::string_view path, std::string_view prefix);

// A relative location split for writing: its parent's plain directory names, and the
// stem of its file name (the name without its last extension; empty when the location has
// no file name, as for "." and "..").
struct OutputLocation {
  std::vector<std::string> dirs;
  std::string stem;
};
OutputLocation output_location(std::string_view relative);

// The first input written to each output file of a batch.
class OutputClaims {
 public:
  // The input that already claimed `dirs`/`name`, or none (and the file is now `input`'s).
  std::optional<std::string> claim(const std::vector<std::string>& dirs, const std::string& name,
                                   const std::string& input);

 private:
  std::map<std::string, std::string> first_input_;
};

}  // namespace zembrel::viz
