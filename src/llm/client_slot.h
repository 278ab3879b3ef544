// The shared model-client slot: empty while no API key is known. Callers
// copy the client out and release the lock before any network call.
#pragma once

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
    std::unique_lock lock(mutex_);
    client_ = std::move(client);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<llm::LlmClient> client_;
};

}  // namespace tessaryn
