// Text PDFs for the end-to-end tests. Apart from the test files: the PDF
// fixtures bring a TempDir of their own, which clashes with the support one.
#pragma once

#include <string>
#include <vector>

namespace e2e {

// A PDF of text pages in Helvetica, each a list of lines from the top.
std::string text_pdf(const std::vector<std::vector<std::string>>& pages);

}  // namespace e2e
