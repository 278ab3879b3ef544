// The user's protected credential store: the desktop's Secret Service,
// reached through libsecret. It holds one entry per user for the program,
// the AI-service key. The secret never reaches a file, a log line or an
// error text of ours.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error/result.h"

namespace tessaryn::platform {

// Schema under which every entry of ours is filed.
inline constexpr const char* kSecretSchemaName = "com.tessaryn.app.ApiKey";
// The entry of the program's AI-service key.
inline constexpr const char* kApiKeyEntry = "gemini_api_key";

class SecretStore {
 public:
  // `entry` names the entry inside our schema; tests pass their own so they
  // never touch the user's entry or each other's.
  explicit SecretStore(std::string entry = kApiKeyEntry) : entry_(std::move(entry)) {}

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
};

}  // namespace tessaryn::platform
