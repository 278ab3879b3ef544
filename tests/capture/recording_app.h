// An application handle that records what the code asks of it: events in
// order and processing pop-ups; it can be told to fail the pop-up or to
// throw from the emission of one event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "state/app_handle.h"

namespace tessaryn::testing {

class RecordingApp : public AppHandle {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };

  void emit(std::string_view event, const nlohmann::json& payload) override {
    {
      std::lock_guard lock(mu_);
      if (!throw_on_.empty() && event == throw_on_) throw std::runtime_error("emission failed: " + throw_on_);
      events_.push_back({std::string(event), payload});
    }
    cv_.notify_all();
  }
  Status show_processing_notification(const std::optional<std::string>& source_app) override {
    std::lock_guard lock(mu_);
    processing_.push_back(source_app);
    if (fail_popup_) return AppError::framework("no window");
    return ok_status();
  }
  Status show_related_notification(const std::string&, const std::string&,
                                   const std::vector<RelatedDocument>&) override {
    return ok_status();
  }
  Result<std::filesystem::path> app_data_dir() override { return AppError::other("not used"); }
  Result<std::filesystem::path> resource_dir() override { return AppError::other("not used"); }

  void fail_popup(bool fail) {
    std::lock_guard lock(mu_);
    fail_popup_ = fail;
  }
  void throw_on(std::string event) {
    std::lock_guard lock(mu_);
    throw_on_ = std::move(event);
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> events(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::optional<std::string>> processing_popups() const {
    std::lock_guard lock(mu_);
    return processing_;
  }
  // The first event named one of `names`, waited for up to `timeout`.
  std::optional<Event> wait_for(const std::vector<std::string>& names,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    std::optional<Event> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_) {
        for (const auto& n : names) {
          if (e.name == n) {
            found = e;
            return true;
          }
        }
      }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::optional<std::string>> processing_;
  bool fail_popup_ = false;
  std::string throw_on_;
};

}  // namespace tessaryn::testing
