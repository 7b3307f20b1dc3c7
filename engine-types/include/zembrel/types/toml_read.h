// Strict typed reading of TOML documents.
//
// A TomlDocument owns a parsed tree; TomlTable and TomlValue are views into it and must not outlive it.
// Every failure is Error::of(ErrorKind::Toml, text) ("TOML parse error: {}") with a text that names
// the key and its table. Integers are accepted only where an integer is asked and only within the
// range of the asked width; floats accept integers; nothing converts between booleans and numbers.
// Keys that nobody asks for are ignored, but the document remembers which keys were looked at so
// that the ones never asked for can be named (unread_keys).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zembrel/types/result.h"

namespace zembrel {

enum class TomlType : std::uint8_t { String, Integer, Float, Boolean, Table, Array, Date, Time, DateTime };

// "string", "integer", "float", "boolean", "table", "array", "date", "time", "date-time".
std::string_view toml_type_name(TomlType type) noexcept;

// One value of the tree, with the phrase that names it in messages ("key 'dim' in [embedding]").
class TomlValue {
 public:
  TomlType type() const noexcept;
  const std::string& where() const noexcept { return where_; }

 private:
  friend struct TomlAccess;
  TomlValue(const void* node, std::unordered_set<const void*>* read, std::string parent_path, std::string key);
  const void* node_;
  std::unordered_set<const void*>* read_;  // the document's set of looked-at nodes
  std::string parent_path_;  // dotted path of the table holding the value
  std::string key_;          // its key, with "[i]" for an array element
  std::string where_;
};

// One table of the tree: the root, a [table], an inline table or an element of an array of tables.
class TomlTable {
 public:
  // "[inference.trt]", or "the top level" for the root.
  const std::string& label() const noexcept { return label_; }

  // Untyped look: never fails.
  bool has(std::string_view key) const;
  std::optional<TomlValue> get(std::string_view key) const;
  // The sub-table, absent when the key is missing or holds no table.
  std::optional<TomlTable> find_table(std::string_view key) const;
  // The string value, absent when the key is missing or holds no string.
  std::optional<std::string_view> find_string(std::string_view key) const;
  // The boolean value, absent when the key is missing or holds no boolean.
  std::optional<bool> find_bool(std::string_view key) const;
  // Every key with its value, ordered by key (byte-wise).
  std::vector<std::pair<std::string, TomlValue>> entries() const;
  // Every key with its value, in the order the keys stand in the document; unlike the others
  // this look does not count as asking for the keys.
  std::vector<std::pair<std::string, TomlValue>> entries_in_file_order() const;

 private:
  friend struct TomlAccess;
  TomlTable(const void* node, std::unordered_set<const void*>* read, std::string path);
  const void* mark(const void* node) const;
  const void* node_;
  std::unordered_set<const void*>* read_;
  std::string path_;  // dotted path from the root, empty for the root
  std::string label_;
};

class TomlDocument {
 public:
  TomlDocument(TomlDocument&&) noexcept;
  TomlDocument& operator=(TomlDocument&&) noexcept;
  ~TomlDocument();

  TomlTable root() const;

  // Every key no reader asked for, as "key 'k' in [table]" ("... in the top level"), in key order
  // with each table's keys in place of the table; a table nobody asked for is named alone.
  std::vector<std::string> unread_keys() const;

 private:
  friend struct TomlAccess;
  struct Impl;
  explicit TomlDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Parses a whole document. Syntax errors (a key given twice included) keep the parser's
// description with its line and column.
Result<TomlDocument> parse_toml(std::string_view text);

// Typed reading of one value. Each fails with a Toml error naming value.where().
Result<std::string> read_string(const TomlValue& value);
Result<bool> read_bool(const TomlValue& value);
Result<std::uint8_t> read_u8(const TomlValue& value);
Result<std::uint32_t> read_u32(const TomlValue& value);
Result<std::uint64_t> read_u64(const TomlValue& value);
Result<std::size_t> read_usize(const TomlValue& value);
Result<std::int64_t> read_i64(const TomlValue& value);
// A float or an integer, converted to the nearest f32 / f64.
Result<float> read_f32(const TomlValue& value);
Result<double> read_f64(const TomlValue& value);
Result<TomlTable> read_table(const TomlValue& value);
// The elements of an array; each element's where() is "key 'name[i]' in [table]".
Result<std::vector<TomlValue>> read_array(const TomlValue& value);
Result<std::vector<std::string>> read_string_array(const TomlValue& value);
// An array of tables ([[name]] or an inline array of inline tables).
Result<std::vector<TomlTable>> read_table_array(const TomlValue& value);
// An array of at least two u32 integers; elements after the second are not read.
Result<std::array<std::uint32_t, 2>> read_u32_pair(const TomlValue& value);
// A table whose every value is a number, each converted to the nearest f32.
Result<std::map<std::string, float>> read_f32_map(const TomlValue& value);
// A string equal (exactly) to one of `accepted`: its index; otherwise the error quotes the
// value and lists the accepted set.
Result<std::size_t> read_enum_index(const TomlValue& value, std::span<const std::string_view> accepted);

// Keyed reading: opt_* gives nullopt for a missing key, req_* fails with "missing key 'k' in [t]".
Result<std::optional<std::string>> opt_string(const TomlTable& table, std::string_view key);
Result<std::string> req_string(const TomlTable& table, std::string_view key);
Result<std::optional<bool>> opt_bool(const TomlTable& table, std::string_view key);
Result<bool> req_bool(const TomlTable& table, std::string_view key);
Result<std::optional<std::uint8_t>> opt_u8(const TomlTable& table, std::string_view key);
Result<std::optional<std::uint32_t>> opt_u32(const TomlTable& table, std::string_view key);
Result<std::uint32_t> req_u32(const TomlTable& table, std::string_view key);
Result<std::optional<std::uint64_t>> opt_u64(const TomlTable& table, std::string_view key);
Result<std::optional<std::size_t>> opt_usize(const TomlTable& table, std::string_view key);
Result<std::optional<std::int64_t>> opt_i64(const TomlTable& table, std::string_view key);
Result<std::optional<float>> opt_f32(const TomlTable& table, std::string_view key);
Result<float> req_f32(const TomlTable& table, std::string_view key);
Result<std::optional<double>> opt_f64(const TomlTable& table, std::string_view key);
Result<std::optional<std::vector<std::string>>> opt_string_array(const TomlTable& table, std::string_view key);
Result<std::optional<std::array<std::uint32_t, 2>>> opt_u32_pair(const TomlTable& table, std::string_view key);
Result<std::optional<std::map<std::string, float>>> opt_f32_map(const TomlTable& table, std::string_view key);
Result<std::optional<TomlTable>> opt_table(const TomlTable& table, std::string_view key);
// Fails with "missing table [t.key]" when absent.
Result<TomlTable> req_table(const TomlTable& table, std::string_view key);
Result<std::optional<std::vector<TomlTable>>> opt_table_array(const TomlTable& table, std::string_view key);
Result<std::vector<TomlTable>> req_table_array(const TomlTable& table, std::string_view key);

// Enumerations read directly: `names` are the texts of E's values in E's declared order.
template <class E>
Result<E> read_enum(const TomlValue& value, std::span<const std::string_view> names) {
  ZEMBREL_ASSIGN(std::size_t index, read_enum_index(value, names));
  return static_cast<E>(index);
}

template <class E>
Result<std::optional<E>> opt_enum(const TomlTable& table, std::string_view key,
                                  std::span<const std::string_view> names) {
  std::optional<TomlValue> value = table.get(key);
  if (!value) return std::optional<E>();
  ZEMBREL_ASSIGN(E parsed, read_enum<E>(*value, names));
  return std::optional<E>(parsed);
}

Result<TomlValue> req_value(const TomlTable& table, std::string_view key);

template <class E>
Result<E> req_enum(const TomlTable& table, std::string_view key, std::span<const std::string_view> names) {
  ZEMBREL_ASSIGN(TomlValue value, req_value(table, key));
  return read_enum<E>(value, names);
}

// A table standing for a record; any other value fails naming `expected` ("struct Header").
Result<TomlTable> read_struct(const TomlValue& value, std::string_view expected);

// One declared key of a record and how its value is read.
struct TomlField {
  std::string_view key;
  bool required;
  std::function<Result<void>(const TomlValue&)> read;
};

enum class TomlKeyOrder : std::uint8_t { Declared, File };

// Reads the declared keys present in `table`, in declared or in document order, then fails
// with "missing key" for the first absent required key in declared order. With the document's
// order the first bad key of the file is the one reported, before any missing key.
Result<void> read_fields(const TomlTable& table, std::span<const TomlField> fields, TomlKeyOrder order);

template <class E>
Result<E> read_enum(const TomlValue& value, std::initializer_list<std::string_view> names) {
  return read_enum<E>(value, std::span(names.begin(), names.size()));
}
template <class E>
Result<std::optional<E>> opt_enum(const TomlTable& table, std::string_view key,
                                  std::initializer_list<std::string_view> names) {
  return opt_enum<E>(table, key, std::span(names.begin(), names.size()));
}
template <class E>
Result<E> req_enum(const TomlTable& table, std::string_view key, std::initializer_list<std::string_view> names) {
  return req_enum<E>(table, key, std::span(names.begin(), names.size()));
}

}  // namespace zembrel
