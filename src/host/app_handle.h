// What long-lived services need of the running application: events to the
// page, notification pop-ups and the two folders. The program backs it with
// the desktop framework; tests use a recording stand-in, so the pipeline,
// the watcher and the capture code run without a display.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/records.h"
#include "error/result.h"

namespace tessaryn {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event to every window. Never blocks the caller.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

  // Pop-ups; errors are the framework's, callers log them and go on.
  virtual Status show_processing_notification(const std::optional<std::string>& source_app) = 0;
  virtual Status show_related_notification(const std::string& document_id, const std::string& document_title,
                                           const std::vector<RelatedDocument>& related) = 0;

  // The per-user data folder of the application identifier, and the folder
  // holding what ships beside the program.
  virtual Result<std::filesystem::path> app_data_dir() = 0;
  virtual Result<std::filesystem::path> resource_dir() = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace tessaryn
