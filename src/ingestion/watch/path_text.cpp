#include "ingestion/watch/path_text.h"

#include "util/text.h"

namespace tessaryn::ingestion {

DocumentType document_type_of(const std::filesystem::path& path) {
  std::string ext = path.extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  if (!utf8::is_valid(ext)) ext.clear();
  return document_type_from_extension(ext);
}

}  // namespace tessaryn::ingestion
