#include "framework/ipc.h"

#include <fmt/format.h>

#include <atomic>

#include "util/json.h"

namespace tessaryn::framework {

struct Responder::State {
  std::string command;
  Deliver deliver;
  std::atomic<bool> done{false};

  void give(bool ok, nlohmann::ordered_json v) {
    if (done.exchange(true)) return;
    auto d = std::move(deliver);
    if (d) d(ok, std::move(v));
  }
  ~State() {
    if (!done.load()) give(false, nlohmann::ordered_json(fmt::format("Command {} returned no answer", command)));
  }
};

Responder::Responder(std::string command, Deliver deliver) : st_(std::make_shared<State>()) {
  st_->command = std::move(command);
  st_->deliver = std::move(deliver);
}

void Responder::resolve(nlohmann::ordered_json value) const {
  if (st_) st_->give(true, std::move(value));
}

void Responder::reject(std::string message) const {
  if (st_) st_->give(false, nlohmann::ordered_json(std::move(message)));
}

bool Responder::answered() const { return st_ && st_->done.load(); }

Result<IpcMessage> parse_ipc_message(std::string_view text) {
  if (text.size() > kMaxIpcMessageBytes) return message_too_large();
  auto parsed = json::parse_tree(text);
  if (!parsed.ok()) return AppError::framework("malformed IPC message: " + parsed.error().message());
  nlohmann::json j = std::move(parsed).value();
  if (!j.is_object()) return AppError::framework("malformed IPC message: not an object");
  auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return AppError::framework("malformed IPC message: missing command name");
  IpcMessage m;
  m.command = cmd->get<std::string>();
  auto args = j.find("args");
  if (args == j.end() || args->is_null()) {
    m.args = nlohmann::json::object();
  } else if (args->is_object()) {
    m.args = std::move(*args);
  } else {
    return AppError::framework(fmt::format("malformed IPC message: arguments of {} are not an object", m.command));
  }
  return m;
}

AppError message_too_large() {
  return AppError::framework(
      fmt::format("malformed IPC message: larger than {} MiB", kMaxIpcMessageBytes / (1024 * 1024)));
}

std::optional<std::string> answer_text(bool ok, nlohmann::ordered_json value, std::size_t max_bytes) {
  nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
  envelope["ok"] = ok;
  envelope[ok ? "value" : "error"] = std::move(value);
  return json::dump_within(envelope, max_bytes);
}

AppError answer_too_large(std::size_t max_bytes) {
  return AppError::framework(fmt::format("the answer is larger than {} MiB", max_bytes / (1024 * 1024)));
}

std::string command_not_found(std::string_view command) { return fmt::format("Command {} not found", command); }
std::string command_not_allowed(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

}  // namespace tessaryn::framework
