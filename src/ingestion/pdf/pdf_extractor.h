// Text of a PDF file for the chunker: the text layer (with its lost
// ligatures repaired), else model OCR of the rendered pages when a model
// client is given, else local OCR.
#pragma once

#include <cstdint>
#include <string>

#include "content/extracted_content.h"
#include "error/result.h"
#include "ingestion/pdf/page_ocr.h"
#include "llm/client.h"

namespace tessaryn::ingestion {

// 500 MB; a file of exactly this size is still read.
inline constexpr std::uint64_t kMaxPdfFileSize = 500ull * 1024 * 1024;

// The text of the first method that yields text that is not blank. Errors:
// Io for an unreadable file (also one that is not a regular file), Ingestion
// for a file over the size limit or when every method failed. Progress
// messages go to `progress` from the calling thread only.
Result<ExtractedContent> extract_pdf(const std::string& path, const llm::LlmClient* client,
                                     const ProgressCallback& progress = {});

}  // namespace tessaryn::ingestion
