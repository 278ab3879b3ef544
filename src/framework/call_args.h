// Reading the framework's own command arguments with the command layer's
// wording, "invalid args `{key}` for command `{command}`: {reason}", so that
// a page never sees the JSON library's exception texts.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessaryn::framework {

// Thrown by the readers below; the dispatcher rejects the call with what().
class ArgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws ArgError("invalid args `key` for command `command`: reason").
[[noreturn]] void reject_arg(std::string_view command, std::string_view key, std::string_view reason);

// `args[key]`, a text; absent -> "command {} missing required key {}".
std::string text_arg(const nlohmann::json& args, std::string_view command, std::string_view key);
// `args[key][field]`, a number, as the value object of set_size/set_position.
double number_field(const nlohmann::json& args, std::string_view command, std::string_view key, std::string_view field);
// `object[key]` when present and not null, else the fallback; another type
// throws (under `arg`, the argument that holds `object`).
std::string optional_text(const nlohmann::json& object, std::string_view command, std::string_view arg,
                          std::string_view key, std::string fallback);
bool optional_flag(const nlohmann::json& object, std::string_view command, std::string_view arg, std::string_view key,
                   bool fallback);

}  // namespace tessaryn::framework
