// Text PDFs for the end-to-end tests, from plain lists of lines.
#pragma once

#include <string>
#include <vector>

namespace e2e {

// A PDF of text pages in Helvetica, each a list of lines from the top.
std::string text_pdf(const std::vector<std::vector<std::string>>& pages);

}  // namespace e2e
