#include "e2e/pdf.h"

#include "pdf_fixtures.h"

namespace e2e {

std::string text_pdf(const std::vector<std::vector<std::string>>& pages) {
  std::vector<tessaryn::testing::PdfPageSpec> specs;
  for (const auto& lines : pages) specs.push_back({lines});
  return tessaryn::testing::text_pdf(specs);
}

}  // namespace e2e
