// The app origin (embedded assets under the page policy) and the asset
// protocol (local files, byte ranges).
#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gunixinputstream.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "framework/app_internal.h"
#include "framework/serving.h"
#include "util/log.h"

namespace tessaryn::framework {

namespace {

const std::shared_ptr<spdlog::logger>& lg() {
  static auto l = log::get("framework::protocol");
  return l;
}

// Largest piece of a file one range answer carries; players ask again for the rest.
constexpr std::uint64_t kMaxRangeBytes = 8u << 20;

using Headers = std::vector<std::pair<std::string, std::string>>;

void respond_stream(WebKitURISchemeRequest* req, int status, const char* reason, const std::string& content_type,
                    GInputStream* stream, gint64 length, const Headers& headers) {
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(r, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(r, content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Also as a header: the page's fetch reads the type from the headers.
  soup_message_headers_replace(h, "Content-Type", content_type.c_str());
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(r, h);
  webkit_uri_scheme_request_finish_with_response(req, r);
  g_object_unref(r);
}

void respond(WebKitURISchemeRequest* req, int status, const char* reason, const std::string& content_type,
             std::string body, const Headers& headers) {
  auto* owned = new std::string(std::move(body));
  GBytes* b = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* s = g_memory_input_stream_new_from_bytes(b);
  respond_stream(req, status, reason, content_type, s, static_cast<gint64>(g_bytes_get_size(b)), headers);
  g_object_unref(s);
  g_bytes_unref(b);
}

std::string request_header(WebKitURISchemeRequest* req, const char* name) {
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
  if (!h) return {};
  const char* v = soup_message_headers_get_one(h, name);
  return v ? v : "";
}

void on_app_request(WebKitURISchemeRequest* req, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  auto key = app_asset_key(uri ? uri : "");
  std::optional<Asset> asset;
  if (key && impl->ctx.asset) asset = impl->ctx.asset(*key);
  if (!asset) {
    lg()->debug("No asset for {}", uri ? uri : "");
    respond(req, 404, "Not Found", "text/plain", fmt::format("Not found: {}", key.value_or("")), {});
    return;
  }
  std::string type = asset->content_type.empty() ? content_type_for_path(*key) : asset->content_type;
  Headers headers;
  if (!asset->csp.empty()) headers.emplace_back("Content-Security-Policy", asset->csp);
  respond(req, 200, "OK", type, std::move(asset->bytes), headers);
}

void on_asset_request(WebKitURISchemeRequest* req, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  Headers cors = {{"Access-Control-Allow-Origin", std::string(kAppOrigin)},
                  {"Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length"},
                  {"Accept-Ranges", "bytes"}};
  auto path = asset_path_from_uri(uri ? uri : "");
  if (!path) {
    respond(req, 400, "Bad Request", "text/plain", "Bad request: not a file address", cors);
    return;
  }
  std::string normal = std::filesystem::path(*path).lexically_normal().string();
  bool in_scope = false;
  for (const auto& pattern : impl->ctx.asset_scope)
    if (glob_match(pattern, normal)) in_scope = true;
  if (!in_scope) {
    lg()->warn("Asset path outside the scope: {}", normal);
    respond(req, 403, "Forbidden", "text/plain", "Forbidden: path outside the asset scope", cors);
    return;
  }
  int fd = ::open(normal.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    respond(req, 404, "Not Found", "text/plain", fmt::format("Not found: {}", normal), cors);
    return;
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  std::string type = content_type_for_path(normal);
  std::string range_header = request_header(req, "Range");
  RangeAnswer range =
      parse_range(range_header.empty() ? std::nullopt : std::optional<std::string_view>(range_header), size);
  if (range.kind == RangeKind::Unsatisfiable) {
    ::close(fd);
    Headers h = cors;
    h.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    respond(req, 416, "Range Not Satisfiable", "text/plain", "Range not satisfiable", h);
    return;
  }
  if (range.kind == RangeKind::Whole) {
    GInputStream* s = g_unix_input_stream_new(fd, TRUE);
    respond_stream(req, 200, "OK", type, s, static_cast<gint64>(size), cors);
    g_object_unref(s);
    return;
  }
  ByteRange r = range.range;
  if (r.length() > kMaxRangeBytes) r.end = r.start + kMaxRangeBytes - 1;
  std::string body(static_cast<std::size_t>(r.length()), '\0');
  std::size_t got = 0;
  while (got < body.size()) {
    ssize_t n = ::pread(fd, body.data() + got, body.size() - got, static_cast<off_t>(r.start + got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != body.size()) {
    respond(req, 500, "Internal Server Error", "text/plain", fmt::format("Failed to read {}", normal), cors);
    return;
  }
  Headers h = cors;
  h.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", r.start, r.end, size));
  respond(req, 206, "Partial Content", type, std::move(body), h);
}

}  // namespace

void register_schemes(App::Impl& impl) {
  std::string app_scheme(kAppScheme), asset_scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(impl.web_context, app_scheme.c_str(), on_app_request, &impl, nullptr);
  webkit_web_context_register_uri_scheme(impl.web_context, asset_scheme.c_str(), on_asset_request, &impl, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(impl.web_context);
  for (const auto& s : {app_scheme, asset_scheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(sm, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, s.c_str());
  }
}

}  // namespace tessaryn::framework
