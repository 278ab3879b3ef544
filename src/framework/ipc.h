// One page call as the command handler sees it, and the one-shot answer.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.h"

namespace tessaryn::framework {

class App;

// Answers one page call exactly once, from any thread. Copies share the call;
// the first answer wins and later ones are dropped. A call whose every copy
// is gone unanswered is rejected with "Command {} returned no answer".
class Responder {
 public:
  // Values keep their members in the order given (records in declaration order).
  using Deliver = std::function<void(bool ok, nlohmann::ordered_json value)>;
  Responder() = default;
  Responder(std::string command, Deliver deliver);

  void resolve(nlohmann::ordered_json value) const;
  // Rejects with the text as a JSON string.
  void reject(std::string message) const;
  // Resolves with the value or rejects with the error's display text.
  template <typename T, typename ToJson>
  void answer(Result<T> r, ToJson to_json) const {
    if (r.ok())
      resolve(to_json(r.value()));
    else
      reject(r.error().to_string());
  }
  void answer(const Status& s) const {
    if (s.ok())
      resolve(nullptr);
    else
      reject(s.error().to_string());
  }
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

struct Invocation {
  std::string command;
  nlohmann::json args = nlohmann::json::object();  // always an object
  std::string window_label;                        // the calling window
  Responder responder;
};

// Runs on the main thread. Returns false, leaving the invocation untouched,
// when the name is unknown; the framework then rejects the call.
using InvokeHandler = std::function<bool(App&, Invocation&)>;

struct IpcMessage {
  std::string command;
  nlohmann::json args;
};

// Largest message text a page may send; nothing the program's commands take
// comes near it.
inline constexpr std::size_t kMaxIpcMessageBytes = 16u << 20;

// The bridge's message text: {"cmd": "...", "args": {...}}. Missing args ->
// empty object; args that are not an object, a missing or empty cmd, text
// that is not JSON, names a key twice in one object, is nested deeper than
// json::kMaxTreeDepth or larger than kMaxIpcMessageBytes -> framework error.
Result<IpcMessage> parse_ipc_message(std::string_view text);

// The error of a message larger than kMaxIpcMessageBytes.
AppError message_too_large();

// Largest answer text the page is sent. The page parses an answer whole and
// keeps what it shows; the web engine cannot take a text beyond 2 GiB at all.
inline constexpr std::size_t kMaxAnswerBytes = 256u << 20;

// The text the page receives for an answer: {"ok":true,"value":...} or
// {"ok":false,"error":...}; nullopt when it would pass `max_bytes`.
std::optional<std::string> answer_text(bool ok, nlohmann::ordered_json value, std::size_t max_bytes);

// The error of an answer larger than `max_bytes` (whole MiB).
AppError answer_too_large(std::size_t max_bytes);

// Texts the framework rejects calls with.
std::string command_not_found(std::string_view command);
std::string command_not_allowed(std::string_view command);

}  // namespace tessaryn::framework
