// The document type a watched path names. Its texts for log lines and the
// page are the shared ones of util/path_text.h.
#pragma once

#include <filesystem>

#include "database/records.h"
#include "util/path_text.h"

namespace tessaryn::ingestion {

// The document type its extension gives (an extension that is not UTF-8
// counts as none).
DocumentType document_type_of(const std::filesystem::path& path);

}  // namespace tessaryn::ingestion
