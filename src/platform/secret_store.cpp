#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <algorithm>

namespace tessaryn::platform {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema built{};
    built.name = kSecretSchemaName;
    built.flags = SECRET_SCHEMA_NONE;
    built.attributes[0] = {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return built;
  }();
  return &s;
}

// The store's own message; it never holds the secret.
AppError store_error(const char* what, GError* error) {
  std::string message = what;
  if (error != nullptr) {
    message += ": ";
    message += error->message;
    g_error_free(error);
  }
  return AppError::io(std::move(message));
}

}  // namespace

Result<std::optional<std::string>> SecretStore::read() const {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "entry", entry_.c_str(), nullptr);
  if (error != nullptr) return store_error("Cannot read the desktop keyring (Secret Service)", error);
  if (secret == nullptr) return std::optional<std::string>{};
  std::optional<std::string> value(std::in_place, secret);
  secret_password_free(secret);
  return value;
}

Status SecretStore::write(std::string_view secret) const {
  std::string text(secret);
  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Tessaryn API key", text.c_str(),
                                               nullptr, &error, "entry", entry_.c_str(), nullptr);
  // Wipe our copy before anything else happens to it.
  std::fill(text.begin(), text.end(), '\0');
  if (error != nullptr || !stored) {
    return store_error("Cannot save the API key to the desktop keyring (Secret Service)", error);
  }
  return ok_status();
}

Status SecretStore::remove() const {
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "entry", entry_.c_str(), nullptr);
  if (error != nullptr)
    return store_error("Cannot remove the API key from the desktop keyring (Secret Service)", error);
  return ok_status();
}

}  // namespace tessaryn::platform
