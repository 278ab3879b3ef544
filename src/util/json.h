// Strict JSON reading with exact decode errors, and writing helpers.
//
// The reader keeps every member of an object in order, duplicates included,
// so each record's reader can reject a repeated known field while skipping
// unknown ones. Messages follow the familiar forms: "missing field `x`",
// "invalid type: string \"a\", expected u64", "duplicate field `x`",
// "trailing characters at line 1 column 5".
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/result.h"

namespace tessaryn::json {

using ordered = nlohmann::ordered_json;

class Value {
 public:
  enum class Type { Null, Bool, UInt, Int, Float, String, Array, Object };

  Value() = default;
  static Value null() { return Value(); }

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_object() const { return type_ == Type::Object; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_string() const { return type_ == Type::String; }
  bool is_number() const { return type_ == Type::UInt || type_ == Type::Int || type_ == Type::Float; }

  bool as_bool() const { return bool_; }
  std::uint64_t as_uint() const { return uint_; }
  std::int64_t as_int() const { return int_; }
  double as_double() const;
  const std::string& as_string() const { return string_; }
  const std::vector<Value>& items() const { return items_; }
  const std::vector<std::pair<std::string, Value>>& members() const { return members_; }

  // First member of that name, or nullptr.
  const Value* find(std::string_view key) const;
  std::size_t count(std::string_view key) const;

  // Where the value ends in the text it was read from (1-based), when known.
  bool has_position() const { return line_ > 0; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

  // The unexpected-value text of a type error: `string "a"`, "integer `5`", "null", "map"...
  std::string describe() const;

  // Conversions to and from nlohmann's tree (the last duplicate wins going out).
  ordered to_nlohmann() const;
  static Value from_nlohmann(const nlohmann::ordered_json& j);
  static Value from_nlohmann(const nlohmann::json& j);

 private:
  friend class Parser;
  friend class Builder;
  Type type_ = Type::Null;
  bool bool_ = false;
  std::uint64_t uint_ = 0;
  std::int64_t int_ = 0;
  double float_ = 0;
  std::string string_;
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

// Parses one JSON document. A byte-order mark, trailing non-blank text and
// invalid UTF-8 inside strings are errors (AppError::Json).
Result<Value> parse(std::string_view text);

// The error texts, with the reader's " at line L column C" suffix where the
// value came from text.
AppError error_at(const Value& where, const std::string& message);
AppError invalid_type(const Value& found, std::string_view expected);
AppError invalid_value(const Value& found, std::string_view expected);
AppError missing_field(const Value& object, std::string_view field);
AppError duplicate_field(const Value& object, std::string_view field);

// Scalar readers; `expected` names the wanted kind in the message.
Result<std::string> read_string(const Value& v);
Result<bool> read_bool(const Value& v);
Result<std::uint64_t> read_u64(const Value& v);
Result<std::uint32_t> read_u32(const Value& v);
Result<std::int64_t> read_i64(const Value& v);
Result<std::int32_t> read_i32(const Value& v);
Result<double> read_f64(const Value& v);
Result<float> read_f32(const Value& v);
// An array of strings.
Result<std::vector<std::string>> read_string_list(const Value& v);

// Reads an object's fields by name. A known field that occurs twice is an
// error; unknown fields are never looked at.
class ObjectReader {
 public:
  // Fails with "invalid type: ..., expected {expected}" when v is no object.
  static Result<ObjectReader> open(const Value& v, std::string_view expected);

  // The field's value, nullptr when absent; duplicate -> error.
  Result<const Value*> field(std::string_view key) const;
  // Absent -> "missing field `key`".
  Result<const Value*> required(std::string_view key) const;

  template <typename T, typename F>
  Result<T> required(std::string_view key, F&& read) const {
    auto v = required(key);
    if (!v.ok()) return std::move(v).error();
    return read(**v);
  }
  // Absent or null -> nullopt.
  template <typename T, typename F>
  Result<std::optional<T>> optional(std::string_view key, F&& read) const {
    auto v = field(key);
    if (!v.ok()) return std::move(v).error();
    if (*v == nullptr || (*v)->is_null()) return std::optional<T>{};
    auto r = read(**v);
    if (!r.ok()) return std::move(r).error();
    return std::optional<T>(std::move(r).value());
  }

  const Value& object() const { return *object_; }

 private:
  explicit ObjectReader(const Value& v) : object_(&v) {}
  const Value* object_;
};

// Shortest text that reads back as the same float, as a double (0.7f -> 0.7).
double f32_to_json(float value);

// Deepest nesting of arrays and objects parse_tree accepts by default.
inline constexpr std::size_t kMaxTreeDepth = 512;

// Parses one document into nlohmann's tree, refusing text whose arrays and
// objects nest deeper than `max_depth` before anything that deep is built
// (copying, dumping and comparing such a tree recurse once per level), and
// text where an object names a key twice at any depth (the tree would keep
// only the last). Errors (AppError::Json): "not JSON", "nested deeper than N
// levels", "duplicate key `k`".
Result<nlohmann::json> parse_tree(std::string_view text, std::size_t max_depth = kMaxTreeDepth);

// Dumps without ever throwing on invalid UTF-8 (replacement characters).
std::string dump(const nlohmann::ordered_json& j, int indent = -1);
std::string dump(const nlohmann::json& j, int indent = -1);
// The compact text of dump(), or nullopt once it would pass `max_bytes`;
// writing stops there, so an oversized text is never built whole.
std::optional<std::string> dump_within(const nlohmann::ordered_json& j, std::size_t max_bytes);

}  // namespace tessaryn::json
