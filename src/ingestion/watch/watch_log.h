// The log target every part of the folder watcher writes to.
#pragma once

#include <memory>

#include "util/log.h"

namespace tessaryn::ingestion {

inline const std::shared_ptr<spdlog::logger>& watcher_log() {
  static auto l = log::get("tessaryn_lib::ingestion::watcher");
  return l;
}

}  // namespace tessaryn::ingestion
