// The running application as the services see it, backed by the desktop
// framework: events go to every window, pop-ups open through the
// notification windows, and the folders follow the XDG rules.
#pragma once

#include <filesystem>
#include <optional>

#include "framework/app.h"
#include "host/app_handle.h"

namespace tessaryn {

// $XDG_DATA_HOME/<identifier>, else ~/.local/share/<identifier>; an error of
// the Config kind when neither variable names an absolute folder.
Result<std::filesystem::path> user_data_dir(const std::string& identifier);

class FrameworkHandle : public AppHandle {
 public:
  // The application outlives every handle (it ends the process).
  explicit FrameworkHandle(framework::App& app) : app_(app) {}

  void emit(std::string_view event, const nlohmann::json& payload) override;
  Status show_processing_notification(const std::optional<std::string>& source_app) override;
  Status show_related_notification(const std::string& document_id, const std::string& document_title,
                                   const std::vector<RelatedDocument>& related) override;
  Result<std::filesystem::path> app_data_dir() override;
  Result<std::filesystem::path> resource_dir() override;

  framework::App& app() { return app_; }

 private:
  framework::App& app_;
};

}  // namespace tessaryn
