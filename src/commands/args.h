// Reading a command's arguments from the page's JSON object, one key at a
// time, by the rules of its kind. A value that cannot be read becomes the
// rejection "invalid args `{key}` for command `{command}`: {reason}"
// (an AppError whose display is that text alone).
//
//   Args args("rename_conversation", call.args);
//   TRY_ASSIGN(id, args.text("id"));
//   TRY_ASSIGN(title, args.text("title"));
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.h"
#include "util/json.h"

namespace tessaryn::commands {

class Args {
 public:
  // `object` is the call's arguments object; keys no argument reads are ignored.
  Args(std::string_view command, const nlohmann::json& object) : command_(command), object_(&object) {}

  std::string_view command() const { return command_; }

  // Required kinds: an absent key is "command {} missing required key {}",
  // null and values of another type are the reader's type errors.
  Result<std::string> text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::uint64_t> u64(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<std::vector<std::string>> texts(std::string_view key) const;

  // Optional kinds: absent or null is none; anything else is read as the
  // required kind (a wrong value is still an error).
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
  Result<std::optional<std::vector<std::string>>> optional_texts(std::string_view key) const;

  // A record read by its own reader (object, or the array of its fields).
  template <typename T>
  Result<T> record(std::string_view key, Result<T> (*read)(const json::Value&)) const {
    return required<T>(key, read);
  }

 private:
  // The argument's value, nullopt when the key is absent.
  std::optional<json::Value> lookup(std::string_view key) const;
  AppError rejected(std::string_view key, const std::string& reason) const;

  template <typename T, typename Read>
  Result<T> required(std::string_view key, Read read) const {
    auto v = lookup(key);
    if (!v) return rejected(key, "command " + std::string(command_) + " missing required key " + std::string(key));
    auto r = read(*v);
    if (!r.ok()) return rejected(key, r.error().message());
    return std::move(r).value();
  }

  template <typename T, typename Read>
  Result<std::optional<T>> optional(std::string_view key, Read read) const {
    auto v = lookup(key);
    if (!v || v->is_null()) return std::optional<T>{};
    auto r = read(*v);
    if (!r.ok()) return rejected(key, r.error().message());
    return std::optional<T>(std::move(r).value());
  }

  std::string_view command_;
  const nlohmann::json* object_;
};

}  // namespace tessaryn::commands
