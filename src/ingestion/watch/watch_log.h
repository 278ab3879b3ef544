// The log target every part of the folder watcher writes to.
#pragma once

#include "util/log.h"

namespace tessaryn::ingestion {

inline const log::Logger watcher_log{"tessaryn_lib::ingestion::watcher"};

}  // namespace tessaryn::ingestion
