#include "commands/args.h"

#include <fmt/format.h>

namespace tessaryn::commands {

std::optional<json::Value> Args::lookup(std::string_view key) const {
  if (!object_->is_object()) return std::nullopt;
  auto it = object_->find(key);
  if (it == object_->end()) return std::nullopt;
  return json::Value::from_nlohmann(*it);
}

AppError Args::rejected(std::string_view key, const std::string& reason) const {
  return AppError::other(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

Result<std::string> Args::text(std::string_view key) const { return required<std::string>(key, json::read_string); }
Result<bool> Args::boolean(std::string_view key) const { return required<bool>(key, json::read_bool); }
Result<std::uint64_t> Args::u64(std::string_view key) const { return required<std::uint64_t>(key, json::read_u64); }
Result<std::uint32_t> Args::u32(std::string_view key) const { return required<std::uint32_t>(key, json::read_u32); }
Result<std::vector<std::string>> Args::texts(std::string_view key) const {
  return required<std::vector<std::string>>(key, json::read_string_list);
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  return optional<std::string>(key, json::read_string);
}
Result<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
  return optional<bool>(key, json::read_bool);
}
Result<std::optional<std::uint64_t>> Args::optional_u64(std::string_view key) const {
  return optional<std::uint64_t>(key, json::read_u64);
}
Result<std::optional<std::vector<std::string>>> Args::optional_texts(std::string_view key) const {
  return optional<std::vector<std::string>>(key, json::read_string_list);
}

}  // namespace tessaryn::commands
