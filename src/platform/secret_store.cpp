#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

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

// One call with a cancellable that a timer cancels once the limit has passed.
class TimeLimit {
 public:
  explicit TimeLimit(std::chrono::milliseconds limit)
      : limit_(limit), cancellable_(g_cancellable_new()), timer_([this] {
          std::unique_lock lock(mu_);
          if (!done_cv_.wait_for(lock, limit_, [this] { return done_; })) {
            expired_ = true;
            g_cancellable_cancel(cancellable_);
          }
        }) {}
  ~TimeLimit() {
    finish();
    g_object_unref(cancellable_);
  }
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  // Stops the timer; true when it cancelled the call.
  bool finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    done_cv_.notify_all();
    if (timer_.joinable()) timer_.join();
    return expired_;
  }
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  std::chrono::milliseconds limit_;
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread timer_;
};

// The store's own message; it never holds the secret.
AppError store_error(const char* what, GError* error, TimeLimit& limit) {
  std::string message = what;
  if (limit.finish()) {
    const auto ms = limit.limit().count();
    message += ": no answer within " +
               (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") +
               " (a locked keyring waiting for its password?)";
    if (error != nullptr) g_error_free(error);
  } else if (error != nullptr) {
    message += ": ";
    message += error->message;
    g_error_free(error);
  }
  return AppError::io(std::move(message));
}

}  // namespace

Result<std::optional<std::string>> SecretStore::read() const {
  GError* error = nullptr;
  TimeLimit limit(limit_);
  gchar* secret = secret_password_lookup_sync(schema(), limit.cancellable(), &error, "entry", entry_.c_str(), nullptr);
  if (error != nullptr) return store_error("Cannot read the desktop keyring (Secret Service)", error, limit);
  if (secret == nullptr) return std::optional<std::string>{};
  std::optional<std::string> value(std::in_place, secret);
  secret_password_free(secret);
  return value;
}

Status SecretStore::write(std::string_view secret) const {
  std::string text(secret);
  GError* error = nullptr;
  TimeLimit limit(limit_);
  gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Tessaryn API key", text.c_str(),
                                               limit.cancellable(), &error, "entry", entry_.c_str(), nullptr);
  // Wipe our copy before anything else happens to it.
  std::fill(text.begin(), text.end(), '\0');
  if (error != nullptr || !stored) {
    return store_error("Cannot save the API key to the desktop keyring (Secret Service)", error, limit);
  }
  return ok_status();
}

Status SecretStore::remove() const {
  GError* error = nullptr;
  TimeLimit limit(limit_);
  secret_password_clear_sync(schema(), limit.cancellable(), &error, "entry", entry_.c_str(), nullptr);
  if (error != nullptr)
    return store_error("Cannot remove the API key from the desktop keyring (Secret Service)", error, limit);
  return ok_status();
}

}  // namespace tessaryn::platform
