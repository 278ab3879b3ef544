// A host for the benchmarks that shows nothing: events go nowhere (the
// deletions are counted), so only the work measured takes time.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/app_handle.h"

namespace tessaryn::bench {

class QuietApp : public AppHandle {
 public:
  explicit QuietApp(std::filesystem::path resource_dir, std::filesystem::path data_dir = {})
      : resource_dir_(std::move(resource_dir)), data_dir_(std::move(data_dir)) {}
  void emit(std::string_view event, const nlohmann::json&) override { deletions += event == "document-deleted"; }
  Status show_processing_notification(const std::optional<std::string>&) override { return ok_status(); }
  Status show_related_notification(const std::string&, const std::string&,
                                   const std::vector<RelatedDocument>&) override {
    return ok_status();
  }
  Result<std::filesystem::path> app_data_dir() override { return data_dir_; }
  Result<std::filesystem::path> resource_dir() override { return resource_dir_; }

  std::atomic<std::size_t> deletions{0};

 private:
  std::filesystem::path resource_dir_;
  std::filesystem::path data_dir_;
};

}  // namespace tessaryn::bench
