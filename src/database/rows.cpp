#include "database/rows.h"

#include "util/json.h"

namespace tessaryn::rows {

const std::shared_ptr<spdlog::logger>& queries_logger() {
  static auto lg = log::get("tessaryn_lib::database::queries");
  return lg;
}

namespace {
const char* type_name(int t) {
  switch (t) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
  }
}
}  // namespace

void Row::fail(int c) {
  if (error_) return;
  const char* name = sqlite3_column_name(st_.get(), c);
  if (st_.type(c) == SQLITE_INTEGER) {
    error_ = fmt::format("Integer {} out of range at index {}, name: {}", sqlite3_column_int64(st_.get(), c), c,
                         name != nullptr ? name : "");
  } else {
    error_ = fmt::format("Invalid column type {} at index: {}, name: {}", type_name(st_.type(c)), c,
                         name != nullptr ? name : "");
  }
}

std::string Row::text(int c) {
  auto v = st_.text(c);
  if (!v) {
    fail(c);
    return {};
  }
  return std::move(*v);
}

std::int64_t Row::i64(int c) {
  auto v = st_.i64(c);
  if (!v) fail(c);
  return v.value_or(0);
}

std::int32_t Row::i32(int c) {
  auto v = st_.i32(c);
  if (!v) fail(c);
  return v.value_or(0);
}

std::optional<std::string> Row::opt_text(int c) {
  if (st_.is_null(c)) return std::nullopt;
  auto v = st_.text(c);
  if (!v) fail(c);
  return v;
}

std::optional<std::int32_t> Row::opt_i32(int c) {
  if (st_.is_null(c)) return std::nullopt;
  auto v = st_.i32(c);
  if (!v) fail(c);
  return v;
}

std::optional<double> Row::opt_f64(int c) {
  if (st_.is_null(c)) return std::nullopt;
  auto v = st_.f64(c);
  if (!v) fail(c);
  return v;
}

DateTime Row::date(int c) {
  const std::string t = text(c);
  return parse_stored_datetime(t).value_or(utc_now());
}

std::optional<DateTime> Row::opt_date(int c) {
  auto t = opt_text(c);
  if (!t) return std::nullopt;
  return parse_stored_datetime(*t);
}

nlohmann::json Row::metadata(int c, const char* what) {
  auto t = st_.text(c);
  if (!t) {
    fail(c);
    return nlohmann::json::object();
  }
  auto parsed = json::parse(*t);
  if (!parsed.ok()) {
    queries_logger()->warn("Failed to parse {} metadata, using empty object: {}", what, parsed.error().message());
    return nlohmann::json::object();
  }
  return nlohmann::json(parsed->to_nlohmann());
}

}  // namespace tessaryn::rows
