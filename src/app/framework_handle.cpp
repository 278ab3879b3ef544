#include "app/framework_handle.h"

#include <cstdlib>

#include "notifications/window.h"

namespace tessaryn {

namespace fs = std::filesystem;

Result<fs::path> user_data_dir(const std::string& identifier) {
  // Relative values are ignored, as the XDG rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
    return fs::path(xdg) / identifier;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && fs::path(home).is_absolute()) {
    return fs::path(home) / ".local" / "share" / identifier;
  }
  return AppError::config("Cannot find the user's data folder: neither XDG_DATA_HOME nor HOME is set");
}

void FrameworkHandle::emit(std::string_view event, const nlohmann::json& payload) { app_.emit(event, payload); }

Status FrameworkHandle::show_processing_notification(const std::optional<std::string>& source_app) {
  return notifications::show_processing_notification(app_, source_app);
}

Status FrameworkHandle::show_related_notification(const std::string& document_id, const std::string& document_title,
                                                  const std::vector<RelatedDocument>& related) {
  return notifications::show_related_notification(app_, document_id, document_title, related);
}

Result<fs::path> FrameworkHandle::app_data_dir() { return user_data_dir(app_.context().identifier); }

Result<fs::path> FrameworkHandle::resource_dir() {
  if (auto dir = app_.resource_dir()) return *dir;
  return AppError::config("Cannot find the folder of the running program");
}

}  // namespace tessaryn
