#include "llm/http.h"
namespace tessaryn::llm {
struct HttpClient::Shared { HttpOptions options; };
HttpClient::HttpClient(HttpOptions o) : shared_(std::make_shared<Shared>(Shared{o})) {}
const HttpOptions& HttpClient::options() const { return shared_->options; }
Result<HttpResponse> HttpClient::post_json(const std::string&, const std::string&, std::string_view) const { return AppError::http("not built"); }
Status check_url_allowed(const std::string&) { return {}; }
std::string model_url(std::string_view, std::string_view, std::string_view, std::string_view) { return {}; }
std::string strip_query(std::string_view u) { return std::string(u); }
std::string status_display(int s) { return std::to_string(s); }
}  // namespace tessaryn::llm
