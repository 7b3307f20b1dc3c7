// toml++ is used header-only and without exceptions: parse() then returns a result object.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
// Like the defines above, this must come before the include, which reads it.
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include "zembrel/types/toml_read.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "toml_guard.h"

namespace zembrel {

// Lives on the heap behind a unique_ptr, so moving a TomlDocument leaves the addresses of the tree
// and the read set unchanged. Every view holds raw pointers to both and is valid only while the
// document lives.
struct TomlDocument::Impl {
  toml::table root;
  // Nodes some reader looked at; lives as long as the tree its views point into.
  std::unordered_set<const void*> read;
};

// The bridge between the opaque views and the toml++ nodes they point to.
struct TomlAccess {
  // A value's address was stored as a toml::node and a table's, below, as a toml::table. Each must
  // be cast back from void to the type it was stored as.
  static const toml::node& node(const TomlValue& value) { return *static_cast<const toml::node*>(value.node_); }
  static const toml::table& table(const TomlTable& table) { return *static_cast<const toml::table*>(table.node_); }
  static const std::string& path(const TomlTable& table) { return table.path_; }
  static TomlValue value(const toml::node& node, std::unordered_set<const void*>* read, std::string parent_path,
                         std::string key) {
    return TomlValue(&node, read, std::move(parent_path), std::move(key));
  }
  // The dotted path of a table held by `value`.
  static std::string child_path(const TomlValue& value) {
    // With parent path "pipeline" and key "steps[0]" this gives "pipeline.steps[0]". At the top
    // level it is the key alone.
    return value.parent_path_.empty() ? value.key_ : value.parent_path_ + "." + value.key_;
  }
  // The index becomes part of the key while the parent path stays the array's own, so messages
  // name "steps[0]". The element isn't marked read; only the array was, when it was looked up.
  static TomlValue element(const TomlValue& array, const toml::node& node, std::size_t index) {
    return TomlValue(&node, array.read_, array.parent_path_, array.key_ + "[" + std::to_string(index) + "]");
  }
  static TomlTable table_view(const toml::table& node, std::unordered_set<const void*>* read, std::string path) {
    return TomlTable(&node, read, std::move(path));
  }
  static std::unordered_set<const void*>* read_set(const TomlValue& value) { return value.read_; }
  // Marks `value` read, as TomlTable::get marks what it finds.
  static const TomlValue& mark_read(const TomlValue& value) {
    value.read_->insert(value.node_);
    return value;
  }
  // The tree is moved into its final place before any view exists, so no view can point at the old
  // root.
  static TomlDocument document(toml::table root) {
    auto impl = std::make_unique<TomlDocument::Impl>();
    impl->root = std::move(root);
    return TomlDocument(std::move(impl));
  }
};

namespace {

Error toml_error(std::string_view text) { return Error::of(ErrorKind::Toml, text); }

bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A key as TOML would write it inside a dotted path.
std::string path_key(std::string_view key) {
  // Keys that need quotes get them, so the single key a.b appears as "a.b" in quotes and can't be
  // taken for two nested keys.
  if (is_bare_key(key)) return std::string(key);
  std::string out = "\"";
  for (char c : key) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// An empty path stands for the root table throughout this code.
std::string table_label(const std::string& path) { return path.empty() ? "the top level" : "[" + path + "]"; }

TomlType type_of(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return TomlType::String;
    case toml::node_type::integer: return TomlType::Integer;
    case toml::node_type::floating_point: return TomlType::Float;
    case toml::node_type::boolean: return TomlType::Boolean;
    case toml::node_type::table: return TomlType::Table;
    case toml::node_type::array: return TomlType::Array;
    case toml::node_type::date: return TomlType::Date;
    case toml::node_type::time: return TomlType::Time;
    case toml::node_type::date_time: return TomlType::DateTime;
    case toml::node_type::none: break;
  }
  return TomlType::Table;
}

// Gives messages such as "key 'id' in [pipeline] must be a string, found integer".
Error wrong_type(const TomlValue& value, std::string_view expected) {
  return toml_error(value.where() + " must be " + std::string(expected) + ", found " +
                    std::string(toml_type_name(value.type())));
}

// Shared by the integer readers. The bounds have different signedness because TOML integers are
// signed 64-bit while a u64 maximum needs an unsigned type.
template <class T>
Result<T> read_integer(const TomlValue& value, std::int64_t min, std::uint64_t max) {
  const toml::node& node = TomlAccess::node(value);
  const auto* integer = node.as_integer();
  if (integer == nullptr) return wrong_type(value, "an integer");
  const std::int64_t v = integer->get();
  // Negative values are settled by `min` alone. Cast to unsigned, -1 would become a huge number,
  // so the comparison with `max` is made only from zero up. For u8, 255 passes while 256 and -1
  // fail.
  const bool in_range = v >= min && (v < 0 || static_cast<std::uint64_t>(v) <= max);
  if (!in_range) {
    return toml_error(value.where() + " must be an integer in " + std::to_string(min) + "..=" + std::to_string(max) +
                      ", found " + std::to_string(v));
  }
  return static_cast<T>(v);
}

// Accepts an integer where a float is expected, so `1` works as well as `1.0`. Integers beyond
// 2^53 may be rounded by the conversion.
Result<double> read_number(const TomlValue& value) {
  const toml::node& node = TomlAccess::node(value);
  if (const auto* f = node.as_floating_point()) return f->get();
  if (const auto* i = node.as_integer()) return static_cast<double>(i->get());
  return wrong_type(value, "a number");
}

// Round to nearest, stated explicitly for values beyond the f32 range (a bare cast is undefined
// there): from the largest finite f32 plus half an ulp on, the nearest f32 is infinite.
float nearest_f32(double value) {
  // The largest finite f32 is 2^128 - 2^104 and half its ulp is 2^103, which makes this 2^128 -
  // 2^103. The tie itself rounds to infinity, hence `>=` below.
  constexpr double kOverflowFrom = 0x1.ffffffp127;
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(value) >= kOverflowFrom) return value > 0 ? kInfinity : -kInfinity;
  // Above the largest f32 but short of the halfway point, the nearest f32 is still the largest
  // finite one.
  if (std::fabs(value) > static_cast<double>(kMax)) return value > 0 ? kMax : -kMax;
  return static_cast<float>(value);
}

// A plain function pointer, so the public read_ functions can be passed directly to the two
// helpers below.
template <class T>
using Reader = Result<T> (*)(const TomlValue&);

// Only an absent key gives an empty optional. A key that is present with the wrong type or an
// out-of-range value is an error.
template <class T>
Result<std::optional<T>> optional_of(const TomlTable& table, std::string_view key, Reader<T> read) {
  std::optional<TomlValue> value = table.get(key);
  if (!value) return std::optional<T>();
  ZEMBREL_ASSIGN(T parsed, read(*value));
  return std::optional<T>(std::move(parsed));
}

// Differs from optional_of only for an absent key, which req_value turns into an error naming the
// key and its table.
template <class T>
Result<T> required_of(const TomlTable& table, std::string_view key, Reader<T> read) {
  ZEMBREL_ASSIGN(TomlValue value, req_value(table, key));
  return read(value);
}

}  // namespace

std::string_view toml_type_name(TomlType type) noexcept {
  switch (type) {
    case TomlType::String: return "string";
    case TomlType::Integer: return "integer";
    case TomlType::Float: return "float";
    case TomlType::Boolean: return "boolean";
    case TomlType::Table: return "table";
    case TomlType::Array: return "array";
    case TomlType::Date: return "date";
    case TomlType::Time: return "time";
    case TomlType::DateTime: return "date-time";
  }
  return "value";
}

// The key arrives already in path form, quoted or indexed where needed. The description is built
// here once, so that every error about this value uses the same wording.
TomlValue::TomlValue(const void* node, std::unordered_set<const void*>* read, std::string parent_path,
                     std::string key)
    : node_(node), read_(read), parent_path_(std::move(parent_path)), key_(std::move(key)) {
  where_ = "key '" + key_ + "' in " + table_label(parent_path_);
}

TomlType TomlValue::type() const noexcept { return type_of(TomlAccess::node(*this)); }

// The label is built from path_ because the parameter has been moved from by then. This needs
// path_ to be declared before label_, as members are initialized in declaration order.
TomlTable::TomlTable(const void* node, std::unordered_set<const void*>* read, std::string path)
    : node_(node), read_(read), path_(std::move(path)), label_(table_label(path_)) {}

// Can be const because the set belongs to the document and is only pointed to. A null node,
// meaning an absent key, isn't recorded.
const void* TomlTable::mark(const void* node) const {
  if (node != nullptr) read_->insert(node);
  return node;
}

// Asking counts as reading: a key tested with has() no longer appears in unread_keys.
bool TomlTable::has(std::string_view key) const { return mark(TomlAccess::table(*this).get(key)) != nullptr; }

// Marks the key read as soon as it is found, before its type is known, so a key that fails its
// type check isn't also reported as unread.
std::optional<TomlValue> TomlTable::get(std::string_view key) const {
  const auto* node = static_cast<const toml::node*>(mark(TomlAccess::table(*this).get(key)));
  if (node == nullptr) return std::nullopt;
  return TomlAccess::value(*node, read_, path_, path_key(key));
}

// Lenient, as are the other find_ methods: a value of the wrong type looks the same as an absent
// key, though it is still marked read. Use opt_table where a wrong type should be an error.
std::optional<TomlTable> TomlTable::find_table(std::string_view key) const {
  const auto* node = static_cast<const toml::node*>(mark(TomlAccess::table(*this).get(key)));
  if (node == nullptr || node->as_table() == nullptr) return std::nullopt;
  return TomlAccess::table_view(*node->as_table(), read_,
                                path_.empty() ? path_key(key) : path_ + "." + path_key(key));
}

// The view points into the document's tree and must not outlive it.
std::optional<std::string_view> TomlTable::find_string(std::string_view key) const {
  const auto* node = static_cast<const toml::node*>(mark(TomlAccess::table(*this).get(key)));
  if (node == nullptr || node->as_string() == nullptr) return std::nullopt;
  return std::string_view(node->as_string()->get());
}

std::optional<bool> TomlTable::find_bool(std::string_view key) const {
  const auto* node = static_cast<const toml::node*>(mark(TomlAccess::table(*this).get(key)));
  if (node == nullptr || node->as_boolean() == nullptr) return std::nullopt;
  return node->as_boolean()->get();
}

// Marks each entry read, which suits tables whose keys are free-form, such as the map in
// read_f32_map. Keys inside nested tables are not marked.
std::vector<std::pair<std::string, TomlValue>> TomlTable::entries() const {
  std::vector<std::pair<std::string, TomlValue>> out;
  for (const auto& [key, node] : TomlAccess::table(*this)) {
    std::string name(key.str());
    mark(&node);
    out.emplace_back(name, TomlAccess::value(node, read_, path_, path_key(name)));
  }
  return out;
}

// Marks nothing, unlike entries(). The caller marks the entries it recognises, so that unknown
// keys can still be reported.
std::vector<std::pair<std::string, TomlValue>> TomlTable::entries_in_file_order() const {
  struct Placed {
    toml::source_position at;
    std::string name;
    const toml::node* node;
  };
  std::vector<Placed> placed;
  for (const auto& [key, node] : TomlAccess::table(*this))
    placed.push_back({key.source().begin, std::string(key.str()), &node});
  // toml++ iterates in key order, so the source position is needed to restore file order. The
  // stable sort keeps key order between equal positions.
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.at < b.at; });
  std::vector<std::pair<std::string, TomlValue>> out;
  out.reserve(placed.size());
  for (Placed& entry : placed) {
    // Built before the next line moves the name away.
    TomlValue value = TomlAccess::value(*entry.node, read_, path_, path_key(entry.name));
    out.emplace_back(std::move(entry.name), std::move(value));
  }
  return out;
}

// The constructor, moves and destructor are defined here because Impl is complete only in this
// file, and destroying it needs the full type.
TomlDocument::TomlDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TomlDocument::TomlDocument(TomlDocument&&) noexcept = default;
TomlDocument& TomlDocument::operator=(TomlDocument&&) noexcept = default;
TomlDocument::~TomlDocument() = default;

// The view points into impl_, so the document must outlive it and must not have been moved from.
TomlTable TomlDocument::root() const { return TomlAccess::table_view(impl_->root, &impl_->read, ""); }

namespace {

void collect_unread(const toml::table& table, const std::string& path, const std::unordered_set<const void*>& read,
                    std::vector<std::string>& out) {
  for (const auto& [key, node] : table) {
    const std::string name = path_key(key.str());
    // An unread table is reported once, by its own key, without listing its contents.
    if (!read.contains(&node)) {
      out.push_back("key '" + name + "' in " + table_label(path));
      continue;
    }
    const std::string child = path.empty() ? name : path + "." + name;
    if (const toml::table* sub = node.as_table()) collect_unread(*sub, child, read, out);
    else if (const toml::array* array = node.as_array()) {
      // Tables inside a read array are searched without being looked up themselves, since array
      // elements are not marked when read. An unread key x in the first step is reported as "key
      // 'x' in [pipeline.steps[0]]".
      for (std::size_t i = 0; i < array->size(); ++i)
        if (const toml::table* element = array->get(i)->as_table())
          collect_unread(*element, child + "[" + std::to_string(i) + "]", read, out);
    }
  }
}

}  // namespace

// Meaningful only after all readers have run, because anything not yet looked at counts as unread.
std::vector<std::string> TomlDocument::unread_keys() const {
  std::vector<std::string> keys;
  collect_unread(impl_->root, "", impl_->read, keys);
  return keys;
}

Result<TomlDocument> parse_toml(std::string_view text) {
  // Must come first: toml::parse may not be given text that this check refuses.
  ZEMBREL_TRY(refuse_text_toml_cannot_take(text));
  toml::parse_result parsed = toml::parse(text);
  // With exceptions off, a failed parse shows as a false result that holds the error. The table
  // may be taken only after this test.
  if (!parsed) {
    const toml::parse_error& error = parsed.error();
    const toml::source_position& at = error.source().begin;
    return toml_error(std::string(error.description()) + " at line " + std::to_string(at.line) + ", column " +
                      std::to_string(at.column));
  }
  return TomlAccess::document(std::move(parsed).table());
}

Result<std::string> read_string(const TomlValue& value) {
  const auto* text = TomlAccess::node(value).as_string();
  if (text == nullptr) return wrong_type(value, "a string");
  return text->get();
}

Result<bool> read_bool(const TomlValue& value) {
  const auto* flag = TomlAccess::node(value).as_boolean();
  if (flag == nullptr) return wrong_type(value, "a boolean");
  return flag->get();
}

Result<std::uint8_t> read_u8(const TomlValue& value) {
  return read_integer<std::uint8_t>(value, 0, std::numeric_limits<std::uint8_t>::max());
}
Result<std::uint32_t> read_u32(const TomlValue& value) {
  return read_integer<std::uint32_t>(value, 0, std::numeric_limits<std::uint32_t>::max());
}
Result<std::uint64_t> read_u64(const TomlValue& value) {
  return read_integer<std::uint64_t>(value, 0, std::numeric_limits<std::uint64_t>::max());
}
// The upper bound follows the platform: where size_t has 64 bits, no non-negative TOML integer can
// exceed it.
Result<std::size_t> read_usize(const TomlValue& value) {
  return read_integer<std::size_t>(value, 0, std::numeric_limits<std::size_t>::max());
}
Result<std::int64_t> read_i64(const TomlValue& value) {
  return read_integer<std::int64_t>(value, std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max());
}

Result<float> read_f32(const TomlValue& value) {
  // An integer goes straight to f32: through f64 first it could round twice.
  if (const auto* i = TomlAccess::node(value).as_integer()) return static_cast<float>(i->get());
  // Only floats and wrong types get this far; a wrong type is reported as "must be a number".
  ZEMBREL_ASSIGN(double number, read_number(value));
  return nearest_f32(number);
}

Result<double> read_f64(const TomlValue& value) { return read_number(value); }

// The view shares the document's read set and carries the extended path, so keys looked up through
// it are tracked and named in full.
Result<TomlTable> read_table(const TomlValue& value) {
  const auto* table = TomlAccess::node(value).as_table();
  if (table == nullptr) return wrong_type(value, "a table");
  return TomlAccess::table_view(*table, TomlAccess::read_set(value), TomlAccess::child_path(value));
}

// Elements may have mixed types. Each is checked only when the caller reads it.
Result<std::vector<TomlValue>> read_array(const TomlValue& value) {
  const auto* array = TomlAccess::node(value).as_array();
  if (array == nullptr) return wrong_type(value, "an array");
  std::vector<TomlValue> out;
  out.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) out.push_back(TomlAccess::element(value, *array->get(i), i));
  return out;
}

Result<std::vector<std::string>> read_string_array(const TomlValue& value) {
  // read_array would refuse a non-array as well, but its message would say only "an array". The
  // first element that isn't a string ends the read with an error naming its index.
  if (TomlAccess::node(value).as_array() == nullptr) return wrong_type(value, "an array of strings");
  ZEMBREL_ASSIGN(std::vector<TomlValue> elements, read_array(value));
  std::vector<std::string> out;
  out.reserve(elements.size());
  for (const TomlValue& element : elements) {
    ZEMBREL_ASSIGN(std::string text, read_string(element));
    out.push_back(std::move(text));
  }
  return out;
}

Result<std::vector<TomlTable>> read_table_array(const TomlValue& value) {
  // Tested here first for the more precise wording, as in read_string_array. An empty array is
  // accepted and gives an empty vector.
  if (TomlAccess::node(value).as_array() == nullptr) return wrong_type(value, "an array of tables");
  ZEMBREL_ASSIGN(std::vector<TomlValue> elements, read_array(value));
  std::vector<TomlTable> out;
  out.reserve(elements.size());
  for (const TomlValue& element : elements) {
    ZEMBREL_ASSIGN(TomlTable table, read_table(element));
    out.push_back(std::move(table));
  }
  return out;
}

Result<std::array<std::uint32_t, 2>> read_u32_pair(const TomlValue& value) {
  const auto* array = TomlAccess::node(value).as_array();
  if (array == nullptr) return wrong_type(value, "an array of two integers");
  // Guards the accesses to elements[0] and elements[1] below.
  if (array->size() < 2) {
    return toml_error(value.where() + " must be an array of two integers, found " + std::to_string(array->size()) +
                      (array->size() == 1 ? " element" : " elements"));
  }
  ZEMBREL_ASSIGN(std::vector<TomlValue> elements, read_array(value));
  ZEMBREL_ASSIGN(std::uint32_t first, read_u32(elements[0]));
  ZEMBREL_ASSIGN(std::uint32_t second, read_u32(elements[1]));
  return std::array<std::uint32_t, 2>{first, second};
}

// The result is keyed by the names as parsed, without the quotes that paths add. One entry that
// isn't a number fails the whole map.
Result<std::map<std::string, float>> read_f32_map(const TomlValue& value) {
  ZEMBREL_ASSIGN(TomlTable table, read_table(value));
  std::map<std::string, float> out;
  for (const auto& [key, entry] : table.entries()) {
    ZEMBREL_ASSIGN(float number, read_f32(entry));
    out.emplace(key, number);
  }
  return out;
}

// Returns the position in `accepted`, so a caller that maps the index to an enum must keep both in
// the same order. The comparison is exact, including case.
Result<std::size_t> read_enum_index(const TomlValue& value, std::span<const std::string_view> accepted) {
  ZEMBREL_ASSIGN(std::string text, read_string(value));
  for (std::size_t i = 0; i < accepted.size(); ++i)
    if (accepted[i] == text) return i;
  // Built only on failure, listing the choices as 'a', 'b', 'c' in the order given.
  std::string expected;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i > 0) expected += ", ";
    expected += '\'';
    expected += accepted[i];
    expected += '\'';
  }
  return toml_error(value.where() + " has unknown value '" + text + "' (expected one of " + expected + ")");
}

// `expected` lets the caller describe the table in its own words. It is checked here because
// read_table would say just "a table".
Result<TomlTable> read_struct(const TomlValue& value, std::string_view expected) {
  if (TomlAccess::node(value).as_table() == nullptr) return wrong_type(value, expected);
  return read_table(value);
}

// The order decides which error is returned when several fields are bad: the first in the declared
// list, or the first in the file. Either way a bad value is reported before a missing required
// key.
Result<void> read_fields(const TomlTable& table, std::span<const TomlField> fields, TomlKeyOrder order) {
  if (order == TomlKeyOrder::Declared) {
    for (const TomlField& field : fields)
      if (std::optional<TomlValue> value = table.get(field.key)) ZEMBREL_TRY(field.read(*value));
  } else {
    for (const auto& [key, value] : table.entries_in_file_order()) {
      // A key that no field declares is skipped without being marked, so it stays visible to
      // unread_keys.
      auto field = std::find_if(fields.begin(), fields.end(), [&](const TomlField& f) { return f.key == key; });
      if (field != fields.end()) ZEMBREL_TRY(field->read(TomlAccess::mark_read(value)));
    }
  }
  // Runs last and only tests presence, as the values found were already read above.
  for (const TomlField& field : fields)
    if (field.required) ZEMBREL_TRY(req_value(table, field.key));
  return Ok{};
}

// Here a key that is present always succeeds; the type check is left to whichever reader gets the
// value.
Result<TomlValue> req_value(const TomlTable& table, std::string_view key) {
  std::optional<TomlValue> value = table.get(key);
  if (!value) return toml_error("missing key '" + std::string(key) + "' in " + table.label());
  return std::move(*value);
}

// This and the functions below pair a reader with a helper. The opt_ forms return an empty
// optional for an absent key and the req_ forms an error, and both return the reader's error for a
// bad value.
Result<std::optional<std::string>> opt_string(const TomlTable& table, std::string_view key) {
  return optional_of<std::string>(table, key, read_string);
}
Result<std::string> req_string(const TomlTable& table, std::string_view key) {
  return required_of<std::string>(table, key, read_string);
}
Result<std::optional<bool>> opt_bool(const TomlTable& table, std::string_view key) {
  return optional_of<bool>(table, key, read_bool);
}
Result<bool> req_bool(const TomlTable& table, std::string_view key) {
  return required_of<bool>(table, key, read_bool);
}
Result<std::optional<std::uint8_t>> opt_u8(const TomlTable& table, std::string_view key) {
  return optional_of<std::uint8_t>(table, key, read_u8);
}
Result<std::optional<std::uint32_t>> opt_u32(const TomlTable& table, std::string_view key) {
  return optional_of<std::uint32_t>(table, key, read_u32);
}
Result<std::uint32_t> req_u32(const TomlTable& table, std::string_view key) {
  return required_of<std::uint32_t>(table, key, read_u32);
}
Result<std::optional<std::uint64_t>> opt_u64(const TomlTable& table, std::string_view key) {
  return optional_of<std::uint64_t>(table, key, read_u64);
}
Result<std::optional<std::size_t>> opt_usize(const TomlTable& table, std::string_view key) {
  return optional_of<std::size_t>(table, key, read_usize);
}
Result<std::optional<std::int64_t>> opt_i64(const TomlTable& table, std::string_view key) {
  return optional_of<std::int64_t>(table, key, read_i64);
}
Result<std::optional<float>> opt_f32(const TomlTable& table, std::string_view key) {
  return optional_of<float>(table, key, read_f32);
}
Result<float> req_f32(const TomlTable& table, std::string_view key) {
  return required_of<float>(table, key, read_f32);
}
Result<std::optional<double>> opt_f64(const TomlTable& table, std::string_view key) {
  return optional_of<double>(table, key, read_f64);
}
Result<std::optional<std::vector<std::string>>> opt_string_array(const TomlTable& table, std::string_view key) {
  return optional_of<std::vector<std::string>>(table, key, read_string_array);
}
Result<std::optional<std::array<std::uint32_t, 2>>> opt_u32_pair(const TomlTable& table, std::string_view key) {
  return optional_of<std::array<std::uint32_t, 2>>(table, key, read_u32_pair);
}
Result<std::optional<std::map<std::string, float>>> opt_f32_map(const TomlTable& table, std::string_view key) {
  return optional_of<std::map<std::string, float>>(table, key, read_f32_map);
}
// A key that is present but isn't a table is an error here, whereas find_table treats it as
// absent.
Result<std::optional<TomlTable>> opt_table(const TomlTable& table, std::string_view key) {
  return optional_of<TomlTable>(table, key, read_table);
}

// Doesn't use required_of, so that a missing table is named by its full path: "missing table
// [pipeline]" instead of "missing key 'pipeline' in the top level".
Result<TomlTable> req_table(const TomlTable& table, std::string_view key) {
  std::optional<TomlValue> value = table.get(key);
  if (!value) {
    const std::string& parent = TomlAccess::path(table);
    return toml_error("missing table " + table_label(parent.empty() ? path_key(key) : parent + "." + path_key(key)));
  }
  return read_table(*value);
}

// An absent key gives an empty optional and an empty array gives an empty vector, so callers can
// tell them apart.
Result<std::optional<std::vector<TomlTable>>> opt_table_array(const TomlTable& table, std::string_view key) {
  return optional_of<std::vector<TomlTable>>(table, key, read_table_array);
}
// Requires the key but not any elements. A caller that needs at least one table must check for
// itself, as load_pipeline_manifest does by counting detectors.
Result<std::vector<TomlTable>> req_table_array(const TomlTable& table, std::string_view key) {
  return required_of<std::vector<TomlTable>>(table, key, read_table_array);
}

}  // namespace zembrel
