// The shared model-client slot: empty while no API key is known. Callers
// copy the client out and release the lock before any network call; a
// listener hears of each client put in.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "llm/client.h"

namespace tessaryn {

class LlmClientSlot {
 public:
  LlmClientSlot() = default;
  explicit LlmClientSlot(std::optional<llm::LlmClient> client) : client_(std::move(client)) {}
  LlmClientSlot(const LlmClientSlot&) = delete;
  LlmClientSlot& operator=(const LlmClientSlot&) = delete;

  std::optional<llm::LlmClient> get() const {
    std::shared_lock lock(mutex_);
    return client_;
  }
  void set(std::optional<llm::LlmClient> client) {
    const bool present = client.has_value();
    std::function<void()> listener;
    {
      std::unique_lock lock(mutex_);
      client_ = std::move(client);
      if (present) listener = on_client_;
    }
    if (listener) listener();
  }

  // Called after every set() that puts a client in, outside the lock; it
  // must return at once (start work elsewhere).
  void on_client(std::function<void()> listener) {
    std::unique_lock lock(mutex_);
    on_client_ = std::move(listener);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<llm::LlmClient> client_;
  std::function<void()> on_client_;
};

}  // namespace tessaryn
