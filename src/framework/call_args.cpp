#include "framework/call_args.h"

#include <fmt/format.h>

#include "util/json.h"

namespace tessaryn::framework {

namespace {

template <typename T, typename Read>
T read_as(const nlohmann::json& v, std::string_view command, std::string_view arg, std::string_view key, Read read) {
  auto r = read(json::Value::from_nlohmann(v));
  if (!r.ok()) {
    std::string reason = r.error().message();
    if (key != arg) reason = fmt::format("field `{}`: {}", key, reason);
    reject_arg(command, arg, reason);
  }
  return std::move(r).value();
}

}  // namespace

void reject_arg(std::string_view command, std::string_view key, std::string_view reason) {
  throw ArgError(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

std::string text_arg(const nlohmann::json& args, std::string_view command, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) reject_arg(command, key, fmt::format("command {} missing required key {}", command, key));
  return read_as<std::string>(*it, command, key, key, json::read_string);
}

double number_field(const nlohmann::json& args, std::string_view command, std::string_view key,
                    std::string_view field) {
  auto it = args.find(key);
  if (it == args.end()) reject_arg(command, key, fmt::format("command {} missing required key {}", command, key));
  if (!it->is_object())
    reject_arg(command, key, json::invalid_type(json::Value::from_nlohmann(*it), "a map").message());
  auto f = it->find(field);
  if (f == it->end()) reject_arg(command, key, fmt::format("missing field `{}`", field));
  return read_as<double>(*f, command, key, field, json::read_f64);
}

std::string optional_text(const nlohmann::json& object, std::string_view command, std::string_view arg,
                          std::string_view key, std::string fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  return read_as<std::string>(*it, command, arg, key, json::read_string);
}

bool optional_flag(const nlohmann::json& object, std::string_view command, std::string_view arg, std::string_view key,
                   bool fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  return read_as<bool>(*it, command, arg, key, json::read_bool);
}

}  // namespace tessaryn::framework
