/*
 * Turns input paths into output locations by comparing and trimming lists of path components, as
 * text only, without consulting the file system. The directory shared by all inputs can serve as
 * the prefix removed from each path, and the remainder is split into output directories and a
 * stem. A separate record of claimed names reveals when two inputs would produce the same output.
 */
#include "zembrel/core/viz_paths.h"

#include <algorithm>

namespace zembrel::viz {
namespace {

// A path as its components: a root, then names (a leading "." or any ".." included).
struct PathParts {
  bool absolute = false;
  // These views point into the text given to split, which must outlive the parts.
  std::vector<std::string_view> names;

  bool empty() const { return !absolute && names.empty(); }
};

PathParts split(std::string_view text) {
  PathParts parts;
  parts.absolute = !text.empty() && text.front() == '/';
  const bool leading_dot = text == "." || text.starts_with("./");
  if (leading_dot) parts.names.push_back(".");
  // Starting after the leading dot keeps it from being dropped as a later "." would be: "./a//b/."
  // gives ".", "a" and "b".
  std::size_t begin = leading_dot ? 1 : 0;
  while (begin < text.size()) {
    std::size_t end = std::min(text.find('/', begin), text.size());
    std::string_view name = text.substr(begin, end - begin);
    if (!name.empty() && name != ".") parts.names.push_back(name);
    begin = end + 1;
  }
  return parts;
}

std::string join(const PathParts& parts) {
  std::string text = parts.absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.names.size(); ++i) {
    if (i > 0) text += '/';
    text += parts.names[i];
  }
  return text;
}

// The path without its last component; the empty path when it has none to remove.
PathParts parent(const PathParts& path) {
  PathParts result = path;
  if (result.names.empty()) return PathParts{};
  result.names.pop_back();
  return result;
}

bool starts_with(const PathParts& path, const PathParts& base) {
  if (base.empty()) return true;
  if (path.absolute != base.absolute || path.names.size() < base.names.size()) return false;
  return std::equal(base.names.begin(), base.names.end(), path.names.begin());
}

bool is_plain_name(std::string_view name) { return name != "." && name != ".."; }

// The last component when it names something, else empty.
std::string_view file_name(const PathParts& path) {
  if (path.names.empty() || !is_plain_name(path.names.back())) return {};
  return path.names.back();
}

PathParts only_file_name(const PathParts& path) {
  PathParts result;
  if (std::string_view name = file_name(path); !name.empty()) result.names.push_back(name);
  return result;
}

}  // namespace

std::string longest_common_prefix(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  PathParts candidate = parent(split(paths.front()));
  for (std::size_t i = 1; i < paths.size(); ++i) {
    const PathParts directory = parent(split(paths[i]));
    // Whole names are compared, so "/d/a/1.wav" and "/d/ab/2.wav" share "/d", not "/d/a".
    while (!starts_with(directory, candidate)) {
      // Only the bare root gets here, against a relative path: the two share nothing, so the
      // result is empty.
      if (candidate.names.empty()) {
        candidate = PathParts{};
        break;
      }
      candidate.names.pop_back();
    }
  }
  return join(candidate);
}

std::string visualization_relative_path(std::string_view path, std::string_view prefix) {
  const PathParts whole = split(path);
  const PathParts base = split(prefix);
  PathParts relative = whole;
  if (!base.empty()) {
    if (starts_with(whole, base)) {
      relative.absolute = false;
      relative.names.erase(relative.names.begin(),
                           relative.names.begin() + static_cast<std::ptrdiff_t>(base.names.size()));
    } else {
      // A path outside the prefix keeps just its file name.
      relative = only_file_name(whole);
    }
  }
  // A remaining root or ".." would lead out of the output directory, so "../x/a.wav" is reduced to
  // "a.wav".
  const bool climbs = std::find(relative.names.begin(), relative.names.end(), "..") != relative.names.end();
  if (relative.absolute || climbs) relative = only_file_name(whole);
  return join(relative);
}

OutputLocation output_location(std::string_view relative) {
  const PathParts parts = split(relative);
  OutputLocation location;
  for (std::string_view name : parent(parts).names) {
    if (is_plain_name(name)) location.dirs.emplace_back(name);
  }
  const std::string_view name = file_name(parts);
  const std::size_t dot = name.rfind('.');
  // Only the last extension goes: "a.tar.gz" gives "a.tar", while ".hidden" stays whole.
  location.stem = std::string(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
  return location;
}

// Returns nothing when the name was free, otherwise the input that claimed it first, which keeps
// the claim. Claiming twice for the same input therefore returns that input.
std::optional<std::string> OutputClaims::claim(const std::vector<std::string>& dirs, const std::string& name,
                                               const std::string& input) {
  std::string key;
  for (const std::string& dir : dirs) key += dir + '/';
  key += name;
  auto [at, inserted] = first_input_.try_emplace(std::move(key), input);
  if (inserted) return std::nullopt;
  return at->second;
}

}  // namespace zembrel::viz
