// The user's protected credential store: the desktop's Secret Service,
// reached through libsecret. It holds one entry per user for the program,
// the AI-service key. The secret never reaches a file, a log line or an
// error text of ours.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.h"

namespace tessaryn::platform {

// Schema under which every entry of ours is filed.
inline constexpr const char* kSecretSchemaName = "com.tessaryn.app.ApiKey";
// The entry of the program's AI-service key.
inline constexpr const char* kApiKeyEntry = "gemini_api_key";

// How long one call may take. A keyring daemon that waits for an unlock
// prompt nobody answers would otherwise hold the caller for ever.
inline constexpr std::chrono::milliseconds kSecretStoreTimeLimit{10000};

class SecretStore {
 public:
  // `entry` names the entry inside our schema; tests pass their own so they
  // never touch the user's entry or each other's.
  explicit SecretStore(std::string entry = kApiKeyEntry, std::chrono::milliseconds limit = kSecretStoreTimeLimit)
      : entry_(std::move(entry)), limit_(limit) {}

  // Each call ends within the time limit: one that has no answer by then is
  // cancelled and fails with AppError::Io "... no answer within N s".

  // The stored secret, nullopt when there is no entry (an empty text is an
  // entry). Fails with AppError::Io when the store cannot be reached.
  Result<std::optional<std::string>> read() const;
  // Creates or replaces the entry. AppError::Io when the store cannot be
  // reached or refuses; nothing is written anywhere else then.
  Status write(std::string_view secret) const;
  // Removes the entry; no entry is no error.
  Status remove() const;

  const std::string& entry() const { return entry_; }

 private:
  std::string entry_;
  std::chrono::milliseconds limit_;
};

}  // namespace tessaryn::platform
