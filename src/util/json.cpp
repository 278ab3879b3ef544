#include "util/json.h"

#include "util/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

namespace tessaryn::json {

namespace {

constexpr int kMaxDepth = 128;

std::string format_float(double d) {
  if (!std::isfinite(d)) return d > 0 ? "inf" : (d < 0 ? "-inf" : "NaN");
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string quote(const std::string& s) {
  nlohmann::json j = s;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

double Value::as_double() const {
  switch (type_) {
    case Type::UInt:
      return static_cast<double>(uint_);
    case Type::Int:
      return static_cast<double>(int_);
    case Type::Float:
      return float_;
    default:
      return 0.0;
  }
}

const Value* Value::find(std::string_view key) const {
  for (const auto& [k, v] : members_)
    if (k == key) return &v;
  return nullptr;
}

std::size_t Value::count(std::string_view key) const {
  std::size_t n = 0;
  for (const auto& m : members_)
    if (m.first == key) ++n;
  return n;
}

std::string Value::describe() const {
  switch (type_) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return std::string("boolean `") + (bool_ ? "true" : "false") + "`";
    case Type::UInt:
      return "integer `" + std::to_string(uint_) + "`";
    case Type::Int:
      return "integer `" + std::to_string(int_) + "`";
    case Type::Float:
      return "floating point `" + format_float(float_) + "`";
    case Type::String:
      return "string " + quote(string_);
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
  }
  return "value";
}

ordered Value::to_nlohmann() const {
  switch (type_) {
    case Type::Null:
      return nullptr;
    case Type::Bool:
      return bool_;
    case Type::UInt:
      return uint_;
    case Type::Int:
      return int_;
    case Type::Float:
      return float_;
    case Type::String:
      return string_;
    case Type::Array: {
      ordered a = ordered::array();
      for (const auto& v : items_) a.push_back(v.to_nlohmann());
      return a;
    }
    case Type::Object: {
      ordered o = ordered::object();
      for (const auto& [k, v] : members_) o[k] = v.to_nlohmann();
      return o;
    }
  }
  return nullptr;
}

class Builder {
 public:
  template <typename J>
  static Value build(const J& j) {
    Value v;
    if (j.is_null()) {
      v.type_ = Value::Type::Null;
    } else if (j.is_boolean()) {
      v.type_ = Value::Type::Bool;
      v.bool_ = j.template get<bool>();
    } else if (j.is_number_unsigned()) {
      v.type_ = Value::Type::UInt;
      v.uint_ = j.template get<std::uint64_t>();
    } else if (j.is_number_integer()) {
      auto i = j.template get<std::int64_t>();
      if (i >= 0) {
        v.type_ = Value::Type::UInt;
        v.uint_ = static_cast<std::uint64_t>(i);
      } else {
        v.type_ = Value::Type::Int;
        v.int_ = i;
      }
    } else if (j.is_number_float()) {
      v.type_ = Value::Type::Float;
      v.float_ = j.template get<double>();
    } else if (j.is_string()) {
      v.type_ = Value::Type::String;
      v.string_ = j.template get<std::string>();
    } else if (j.is_array()) {
      v.type_ = Value::Type::Array;
      for (const auto& e : j) v.items_.push_back(build(e));
    } else if (j.is_object()) {
      v.type_ = Value::Type::Object;
      for (auto it = j.begin(); it != j.end(); ++it) v.members_.emplace_back(it.key(), build(it.value()));
    }
    return v;
  }
};

Value Value::from_nlohmann(const nlohmann::ordered_json& j) { return Builder::build(j); }
Value Value::from_nlohmann(const nlohmann::json& j) { return Builder::build(j); }

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Value> run() {
    Value v;
    skip_ws();
    if (!parse_value(v, 0)) return std::move(*error_);
    skip_ws();
    if (pos_ < s_.size()) return fail_here("trailing characters");
    return v;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t col_ = 0;  // column of the last consumed byte
  std::optional<AppError> error_;

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  char next() {
    char c = s_[pos_++];
    if (c == '\n') {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
    return c;
  }
  void skip_ws() {
    while (!at_end()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
        next();
      else
        break;
    }
  }
  void mark(Value& v) const {
    v.line_ = line_;
    v.column_ = col_;
  }
  AppError make(const std::string& msg, std::size_t line, std::size_t col) const {
    return AppError::json(msg + " at line " + std::to_string(line) + " column " + std::to_string(col));
  }
  // The error points at the next byte (consumed to report its column).
  AppError fail_here(const std::string& msg) {
    if (!at_end()) next();
    return make(msg, line_, col_);
  }
  bool fail(const std::string& msg) {
    error_ = fail_here(msg);
    return false;
  }
  bool fail_eof(const char* what) {
    error_ = make(std::string("EOF while parsing ") + what, line_, col_);
    return false;
  }

  bool parse_value(Value& v, int depth) {
    if (at_end()) return fail_eof("a value");
    char c = peek();
    switch (c) {
      case 'n':
        return parse_literal("null", v, Value::Type::Null, false);
      case 't':
        return parse_literal("true", v, Value::Type::Bool, true);
      case 'f':
        return parse_literal("false", v, Value::Type::Bool, false);
      case '"':
        v.type_ = Value::Type::String;
        next();
        if (!parse_string_body(v.string_)) return false;
        mark(v);
        return true;
      case '[':
        return parse_array(v, depth + 1);
      case '{':
        return parse_object(v, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(v);
        return fail("expected value");
    }
  }

  bool parse_literal(const char* word, Value& v, Value::Type t, bool b) {
    for (const char* p = word; *p; ++p) {
      if (at_end()) return fail_eof("a value");
      if (peek() != *p) return fail(p == word ? "expected value" : "expected ident");
      next();
    }
    v.type_ = t;
    v.bool_ = b;
    mark(v);
    return true;
  }

  bool parse_number(Value& v) {
    std::size_t start = pos_;
    bool neg = false;
    if (peek() == '-') {
      neg = true;
      next();
    }
    if (at_end()) return fail_eof("a value");
    if (peek() == '0') {
      next();
      if (!at_end() && peek() >= '0' && peek() <= '9') return fail("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') next();
    } else {
      return fail("invalid number");
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      next();
      if (at_end()) return fail_eof("a value");
      if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') next();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      next();
      if (!at_end() && (peek() == '+' || peek() == '-')) next();
      if (at_end()) return fail_eof("a value");
      if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') next();
    }
    std::string text(s_.substr(start, pos_ - start));
    mark(v);
    if (!is_float) {
      if (neg) {
        std::int64_t i = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), i);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
          if (i == 0) {
            v.type_ = Value::Type::UInt;
            v.uint_ = 0;
          } else {
            v.type_ = Value::Type::Int;
            v.int_ = i;
          }
          return true;
        }
      } else {
        std::uint64_t u = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), u);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
          v.type_ = Value::Type::UInt;
          v.uint_ = u;
          return true;
        }
      }
    }
    // from_chars, unlike strtod, reads "0.2" the same under every locale.
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc::result_out_of_range && below_smallest(text)) {
      d = neg ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || !std::isfinite(d)) {
      error_ = make("number out of range", line_, col_);
      return false;
    }
    v.type_ = Value::Type::Float;
    v.float_ = d;
    return true;
  }

  // An out-of-range number (validated JSON syntax) is too small rather than
  // too large when its first significant digit stands after the decimal
  // point once the exponent is applied.
  static bool below_smallest(std::string_view text) {
    std::size_t i = text.starts_with('-') ? 1 : 0;
    std::size_t int_end = std::min(text.find_first_of(".eE", i), text.size());
    long long place = static_cast<long long>(int_end - i) - 1;  // power of ten of the digit at i
    long long lead = 0;                                         // that of the first non-zero digit
    bool found = false;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
      if (text[i] == '.') continue;
      if (!found && text[i] != '0') {
        lead = place;
        found = true;
      }
      --place;
    }
    long long exponent = 0;
    if (i < text.size()) {
      ++i;
      bool negative = false;
      if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
      for (; i < text.size(); ++i) {
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
      }
      if (negative) exponent = -exponent;
    }
    return found && lead + exponent < 0;
  }

  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool read_hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail_eof("a string");
      char c = next();
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      else {
        error_ = make("invalid escape", line_, col_);
        return false;
      }
    }
    return true;
  }

  // Validates one UTF-8 sequence starting at the current byte and copies it.
  bool copy_utf8(std::string& out) {
    std::size_t len = utf8::sequence_length(s_, pos_);
    if (len == 0) return fail("invalid unicode code point");
    for (std::size_t i = 0; i < len; ++i) out += next();
    return true;
  }

  bool parse_string_body(std::string& out) {
    for (;;) {
      if (at_end()) return fail_eof("a string");
      auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        next();
        return true;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        next();
        if (at_end()) return fail_eof("a string");
        char e = next();
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            std::uint32_t cp = 0;
            if (!read_hex4(cp)) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
                error_ = make("lone leading surrogate in hex escape", line_, col_);
                return false;
              }
              next();
              next();
              std::uint32_t lo = 0;
              if (!read_hex4(lo)) return false;
              if (lo < 0xDC00 || lo > 0xDFFF) {
                error_ = make("lone leading surrogate in hex escape", line_, col_);
                return false;
              }
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              error_ = make("lone leading surrogate in hex escape", line_, col_);
              return false;
            }
            put_utf8(out, cp);
            break;
          }
          default:
            error_ = make("invalid escape", line_, col_);
            return false;
        }
        continue;
      }
      if (c < 0x80) {
        out += next();
      } else if (!copy_utf8(out)) {
        return false;
      }
    }
  }

  bool parse_array(Value& v, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    next();  // [
    v.type_ = Value::Type::Array;
    skip_ws();
    if (at_end()) return fail_eof("a list");
    if (peek() == ']') {
      next();
      mark(v);
      return true;
    }
    for (;;) {
      Value item;
      if (!parse_value(item, depth)) return false;
      v.items_.push_back(std::move(item));
      skip_ws();
      if (at_end()) return fail_eof("a list");
      char c = peek();
      if (c == ',') {
        next();
        skip_ws();
        if (!at_end() && peek() == ']') return fail("trailing comma");
        continue;
      }
      if (c == ']') {
        next();
        mark(v);
        return true;
      }
      return fail("expected `,` or `]`");
    }
  }

  bool parse_object(Value& v, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    next();  // {
    v.type_ = Value::Type::Object;
    skip_ws();
    if (at_end()) return fail_eof("an object");
    if (peek() == '}') {
      next();
      mark(v);
      return true;
    }
    for (;;) {
      if (at_end()) return fail_eof("an object");
      if (peek() != '"') return fail("key must be a string");
      next();
      std::string key;
      if (!parse_string_body(key)) return false;
      skip_ws();
      if (at_end()) return fail_eof("an object");
      if (peek() != ':') return fail("expected `:`");
      next();
      skip_ws();
      Value item;
      if (!parse_value(item, depth)) return false;
      v.members_.emplace_back(std::move(key), std::move(item));
      skip_ws();
      if (at_end()) return fail_eof("an object");
      char c = peek();
      if (c == ',') {
        next();
        skip_ws();
        if (!at_end() && peek() == '}') return fail("trailing comma");
        continue;
      }
      if (c == '}') {
        next();
        mark(v);
        return true;
      }
      return fail("expected `,` or `}`");
    }
  }
};

Result<Value> parse(std::string_view text) { return Parser(text).run(); }

AppError error_at(const Value& where, const std::string& message) {
  if (!where.has_position()) return AppError::json(message);
  return AppError::json(message + " at line " + std::to_string(where.line()) + " column " +
                        std::to_string(where.column()));
}

AppError invalid_type(const Value& found, std::string_view expected) {
  return error_at(found, "invalid type: " + found.describe() + ", expected " + std::string(expected));
}

AppError invalid_value(const Value& found, std::string_view expected) {
  return error_at(found, "invalid value: " + found.describe() + ", expected " + std::string(expected));
}

AppError missing_field(const Value& object, std::string_view field) {
  return error_at(object, "missing field `" + std::string(field) + "`");
}

AppError duplicate_field(const Value& object, std::string_view field) {
  return error_at(object, "duplicate field `" + std::string(field) + "`");
}

Result<std::string> read_string(const Value& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.as_string();
}

Result<bool> read_bool(const Value& v) {
  if (v.type() != Value::Type::Bool) return invalid_type(v, "a boolean");
  return v.as_bool();
}

namespace {
template <typename T>
Result<T> read_unsigned(const Value& v, std::string_view name) {
  if (v.type() == Value::Type::UInt) {
    if (v.as_uint() > std::numeric_limits<T>::max()) return invalid_value(v, name);
    return static_cast<T>(v.as_uint());
  }
  if (v.type() == Value::Type::Int) return invalid_value(v, name);
  return invalid_type(v, name);
}

template <typename T>
Result<T> read_signed(const Value& v, std::string_view name) {
  if (v.type() == Value::Type::UInt) {
    if (v.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return invalid_value(v, name);
    return static_cast<T>(v.as_uint());
  }
  if (v.type() == Value::Type::Int) {
    if (v.as_int() < std::numeric_limits<T>::min()) return invalid_value(v, name);
    return static_cast<T>(v.as_int());
  }
  return invalid_type(v, name);
}
}  // namespace

Result<std::uint64_t> read_u64(const Value& v) { return read_unsigned<std::uint64_t>(v, "u64"); }
Result<std::uint32_t> read_u32(const Value& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
Result<std::int64_t> read_i64(const Value& v) { return read_signed<std::int64_t>(v, "i64"); }
Result<std::int32_t> read_i32(const Value& v) { return read_signed<std::int32_t>(v, "i32"); }

Result<double> read_f64(const Value& v) {
  if (!v.is_number()) return invalid_type(v, "f64");
  return v.as_double();
}

Result<float> read_f32(const Value& v) {
  if (!v.is_number()) return invalid_type(v, "f32");
  return static_cast<float>(v.as_double());
}

Result<std::vector<std::string>> read_string_list(const Value& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.items().size());
  for (const auto& item : v.items()) {
    TRY_ASSIGN(text, read_string(item));
    out.push_back(std::move(text));
  }
  return out;
}

Result<ObjectReader> ObjectReader::open(const Value& v, std::string_view expected) {
  if (!v.is_object()) return invalid_type(v, expected);
  return ObjectReader(v);
}

Result<const Value*> ObjectReader::field(std::string_view key) const {
  const Value* found = nullptr;
  for (const auto& [k, v] : object_->members()) {
    if (k != key) continue;
    if (found != nullptr) return duplicate_field(*object_, key);
    found = &v;
  }
  return found;
}

Result<const Value*> ObjectReader::required(std::string_view key) const {
  auto f = field(key);
  if (!f.ok()) return f;
  if (*f == nullptr) return missing_field(*object_, key);
  return f;
}

double f32_to_json(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  double shortest = 0;
  std::from_chars(buf, res.ptr, shortest);
  return shortest;
}

namespace {

// nlohmann's compact text, byte for byte, written faster: ASCII strings are
// copied in runs, where nlohmann decodes every byte (a list of 10,000
// documents: 26 ms against 46). Everything else is left to nlohmann itself:
// floats and binary node by node, text beyond ASCII piece by piece.
template <typename J>
class CompactWriter {
 public:
  // Stops, over(), once the text passes `limit` bytes.
  CompactWriter(std::string& out, std::size_t limit) : out_(out), limit_(limit) {}

  bool over() const { return over_ || out_.size() > limit_; }

  void value(const J& j) {
    if (over()) {
      over_ = true;
      return;
    }
    switch (j.type()) {
      case nlohmann::detail::value_t::null:
        out_ += "null";
        return;
      case nlohmann::detail::value_t::boolean:
        out_ += j.template get<bool>() ? "true" : "false";
        return;
      case nlohmann::detail::value_t::number_integer:
        integer(j.template get<std::int64_t>());
        return;
      case nlohmann::detail::value_t::number_unsigned:
        integer(j.template get<std::uint64_t>());
        return;
      case nlohmann::detail::value_t::string:
        string(j.template get_ref<const std::string&>());
        return;
      case nlohmann::detail::value_t::array: {
        out_ += '[';
        bool first = true;
        for (const auto& e : j) {
          if (over_) return;
          if (!first) out_ += ',';
          first = false;
          value(e);
        }
        out_ += ']';
        return;
      }
      case nlohmann::detail::value_t::object: {
        out_ += '{';
        bool first = true;
        for (auto it = j.begin(); it != j.end(); ++it) {
          if (over_) return;
          if (!first) out_ += ',';
          first = false;
          string(it.key());
          out_ += ':';
          value(it.value());
        }
        out_ += '}';
        return;
      }
      default:
        out_ += j.dump(-1, ' ', false, J::error_handler_t::replace);
        return;
    }
  }

 private:
  template <typename N>
  void integer(N v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
  }

  void string(const std::string& s) {
    // Neither escapes nor replacement characters ever shorten a text: one
    // longer than the room left is refused before anything is written.
    if (out_.size() + s.size() + 2 > limit_) {
      over_ = true;
      return;
    }
    for (unsigned char c : s) {
      if (c >= 0x80) {
        beyond_ascii(s);
        return;
      }
    }
    out_ += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      if (out_.size() + (i - run) + (s.size() - i) + 2 > limit_) {
        over_ = true;
        return;
      }
      out_.append(s, run, i - run);
      run = i + 1;
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\r':
          out_ += "\\r";
          break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
          out_.append(esc, sizeof esc);
        }
      }
    }
    out_.append(s, run, s.size() - run);
    out_ += '"';
  }

  // Text beyond ASCII goes through nlohmann a piece at a time, so writing
  // stops within one piece of the limit. A piece ends where nlohmann's decoder
  // starts afresh: before a byte that is no continuation byte (a sequence
  // still open there is replaced the same way at a piece's end as before
  // that byte), or after four continuation bytes in a row (no sequence is
  // still open after them). The pieces' texts are then the whole's.
  void beyond_ascii(const std::string& s) {
    constexpr std::size_t kPiece = 4096;
    const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
    const auto fresh_start = [&](std::size_t i) {
      return !continuation(i) ||
             (i >= 4 && continuation(i - 1) && continuation(i - 2) && continuation(i - 3) && continuation(i - 4));
    };
    out_ += '"';
    for (std::size_t at = 0; at < s.size();) {
      std::size_t end = std::min(s.size(), at + kPiece);
      while (end < s.size() && !fresh_start(end)) ++end;
      const std::string quoted = quote(s.substr(at, end - at));
      out_.append(quoted, 1, quoted.size() - 2);
      if (out_.size() + 1 > limit_) {
        over_ = true;
        return;
      }
      at = end;
    }
    out_ += '"';
  }

  std::string& out_;
  const std::size_t limit_;
  bool over_ = false;
};

template <typename J>
std::string dump_tree(const J& j, int indent) {
  if (indent >= 0) return j.dump(indent, ' ', false, J::error_handler_t::replace);
  std::string out;
  CompactWriter<J>(out, std::numeric_limits<std::size_t>::max()).value(j);
  return out;
}

}  // namespace

std::string dump(const nlohmann::ordered_json& j, int indent) { return dump_tree(j, indent); }

std::optional<std::string> dump_within(const nlohmann::ordered_json& j, std::size_t max_bytes) {
  std::string out;
  CompactWriter<nlohmann::ordered_json> writer(out, max_bytes);
  writer.value(j);
  if (writer.over()) return std::nullopt;
  return out;
}

std::string dump(const nlohmann::json& j, int indent) { return dump_tree(j, indent); }

// ---- nesting depth of nlohmann trees ----

namespace {

// nlohmann's own tree builder, stopped at the first level too deep.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
  DepthLimitedBuilder(nlohmann::json& out, std::size_t max_depth) : Base(out, false), max_depth_(max_depth) {}

  bool start_object(std::size_t n) {
    if (!enter()) return false;
    keys_.emplace_back();
    return Base::start_object(n);
  }
  bool end_object() {
    --depth_;
    keys_.pop_back();
    return Base::end_object();
  }
  // A repeated key would silently replace the value read before it.
  bool key(std::string& k) {
    if (!keys_.back().insert(k).second) {
      duplicate_ = k;
      return false;
    }
    return Base::key(k);
  }
  bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
  bool too_deep() const { return too_deep_; }
  const std::optional<std::string>& duplicate() const { return duplicate_; }

 private:
  bool enter() {
    if (++depth_ > max_depth_) too_deep_ = true;
    return !too_deep_;
  }
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::vector<std::set<std::string>> keys_;  // per open object
  std::optional<std::string> duplicate_;
};

}  // namespace

Result<nlohmann::json> parse_tree(std::string_view text, std::size_t max_depth) {
  nlohmann::json out;
  DepthLimitedBuilder builder(out, max_depth);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  if (builder.too_deep()) return AppError::json("nested deeper than " + std::to_string(max_depth) + " levels");
  if (builder.duplicate()) return AppError::json("duplicate key `" + *builder.duplicate() + "`");
  if (!ok) return AppError::json("not JSON");
  return out;
}

}  // namespace tessaryn::json
