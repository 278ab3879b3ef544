// A stand-in for the running application: records every event and pop-up
// request, so the pipeline, the watcher and the capture code run without a
// display. Tests wait on what was recorded with generous deadlines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_handle.h"

namespace tessaryn::testing {

struct RecordedEvent {
  std::string name;
  nlohmann::json payload;
};

struct RecordedPopup {
  enum class Kind { Processing, Related } kind = Kind::Related;
  std::optional<std::string> source_app;  // processing pop-ups
  std::string document_id;                // related pop-ups
  std::string document_title;
  std::vector<RelatedDocument> related;
};

class RecordingApp : public AppHandle {
 public:
  explicit RecordingApp(std::filesystem::path data_dir = {}, std::filesystem::path resources = {})
      : data_dir_(std::move(data_dir)), resources_(std::move(resources)) {}

  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::function<void(std::string_view, const nlohmann::json&)> hook;
    {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(event), payload});
      hook = on_emit_;
    }
    cv_.notify_all();
    if (hook) hook(event, payload);  // may throw, like a failing framework call
  }

  Status show_processing_notification(const std::optional<std::string>& source_app) override {
    return record({RecordedPopup::Kind::Processing, source_app, {}, {}, {}});
  }
  Status show_related_notification(const std::string& document_id, const std::string& document_title,
                                   const std::vector<RelatedDocument>& related) override {
    return record({RecordedPopup::Kind::Related, std::nullopt, document_id, document_title, related});
  }

  Result<std::filesystem::path> app_data_dir() override { return data_dir_; }
  Result<std::filesystem::path> resource_dir() override { return resources_; }

  // Runs after each event is recorded (outside the lock).
  void on_emit(std::function<void(std::string_view, const nlohmann::json&)> hook) {
    std::lock_guard lock(mu_);
    on_emit_ = std::move(hook);
  }
  // What the pop-up calls return from now on.
  void fail_popups(std::optional<AppError> error) {
    std::lock_guard lock(mu_);
    popup_error_ = std::move(error);
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<RecordedEvent> events(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::vector<RecordedPopup> popups() const {
    std::lock_guard lock(mu_);
    return popups_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
    popups_.clear();
  }

  // Waits until pred(events) holds; false after the deadline.
  bool wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                std::chrono::milliseconds deadline = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return pred(events_); });
  }
  // Waits for an event of that name whose payload has key == value.
  bool wait_for_event(std::string_view name, const std::string& key, const nlohmann::json& value,
                      std::chrono::milliseconds deadline = std::chrono::seconds(30)) const {
    return wait_for(
        [&](const std::vector<RecordedEvent>& evs) {
          for (const auto& e : evs)
            if (e.name == name && e.payload.is_object() && e.payload.contains(key) && e.payload[key] == value)
              return true;
          return false;
        },
        deadline);
  }

 private:
  Status record(RecordedPopup popup) {
    std::lock_guard lock(mu_);
    popups_.push_back(std::move(popup));
    if (popup_error_) return *popup_error_;
    return {};
  }

  std::filesystem::path data_dir_;
  std::filesystem::path resources_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::vector<RecordedPopup> popups_;
  std::function<void(std::string_view, const nlohmann::json&)> on_emit_;
  std::optional<AppError> popup_error_;
};

}  // namespace tessaryn::testing
