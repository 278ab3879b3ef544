// The app origin (embedded assets under the page policy) and the asset
// protocol (local files, byte ranges).
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "framework/app_internal.h"
#include "framework/file_stream.h"
#include "framework/main_thread.h"
#include "framework/serving.h"
#include "runtime/runtime.h"
#include "util/log.h"

namespace tessaryn::framework {

namespace {

const log::Logger log_schemes{"framework::protocol"};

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
    log_schemes()->debug("No asset for {}", uri ? uri : "");
    respond(req, 404, "Not Found", "text/plain", fmt::format("Not found: {}", key.value_or("")), {});
    return;
  }
  std::string type = asset->content_type.empty() ? content_type_for_path(*key) : asset->content_type;
  Headers headers;
  if (!asset->csp.empty()) headers.emplace_back("Content-Security-Policy", asset->csp);
  respond(req, 200, "OK", type, std::move(asset->bytes), headers);
}

// What one asset request is answered with: a text, or a byte range of an
// open regular file streamed from GIO's worker threads.
struct AssetAnswer {
  int status = 200;
  const char* reason = "OK";
  std::string content_type = "text/plain";
  std::string text;
  int fd = -1;
  std::uint64_t offset = 0, length = 0;
  Headers headers;

  AssetAnswer() = default;
  AssetAnswer(AssetAnswer&& o) noexcept
      : status(o.status),
        reason(o.reason),
        content_type(std::move(o.content_type)),
        text(std::move(o.text)),
        fd(std::exchange(o.fd, -1)),
        offset(o.offset),
        length(o.length),
        headers(std::move(o.headers)) {}
  AssetAnswer& operator=(AssetAnswer&&) = delete;
  ~AssetAnswer() {
    if (fd >= 0) ::close(fd);
  }
};

AssetAnswer text_answer(int status, const char* reason, std::string text, Headers headers) {
  AssetAnswer a;
  a.status = status;
  a.reason = reason;
  a.text = std::move(text);
  a.headers = std::move(headers);
  return a;
}

// Runs off the main thread: opening a file may block (a slow disk, a
// network mount), and only regular files are served. A named pipe or a
// device is never opened for reading: stat tells first, O_NONBLOCK keeps a
// pipe swapped in meanwhile from blocking, and fstat checks what was opened.
AssetAnswer open_asset(const std::string& path, const std::string& range_header, Headers cors) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return text_answer(404, "Not Found", fmt::format("Not found: {}", path), cors);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return text_answer(404, "Not Found", fmt::format("Not found: {}", path), cors);
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  RangeAnswer range =
      parse_range(range_header.empty() ? std::nullopt : std::optional<std::string_view>(range_header), size);
  if (range.kind == RangeKind::Unsatisfiable) {
    ::close(fd);
    cors.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    return text_answer(416, "Range Not Satisfiable", "Range not satisfiable", std::move(cors));
  }
  AssetAnswer a;
  a.content_type = content_type_for_path(path);
  a.fd = fd;
  a.headers = std::move(cors);
  if (range.kind == RangeKind::Whole) {
    a.length = size;
    return a;
  }
  ByteRange r = range.range;
  if (r.length() > kMaxRangeBytes) r.end = r.start + kMaxRangeBytes - 1;
  a.status = 206;
  a.reason = "Partial Content";
  a.offset = r.start;
  a.length = r.length();
  a.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", r.start, r.end, size));
  return a;
}

void send_asset_answer(WebKitURISchemeRequest* req, AssetAnswer& a) {
  if (a.fd < 0) {
    respond(req, a.status, a.reason, a.content_type, std::move(a.text), a.headers);
    return;
  }
  GInputStream* s = file_range_stream_new(a.fd, a.offset, a.length);
  a.fd = -1;
  respond_stream(req, a.status, a.reason, a.content_type, s, static_cast<gint64>(a.length), a.headers);
  g_object_unref(s);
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
    log_schemes()->warn("Asset path outside the scope: {}", normal);
    respond(req, 403, "Forbidden", "text/plain", "Forbidden: path outside the asset scope", cors);
    return;
  }
  g_object_ref(req);
  runtime::spawn([req, normal = std::move(normal), range = request_header(req, "Range"), cors = std::move(cors)] {
    auto answer = std::make_shared<AssetAnswer>(open_asset(normal, range, cors));
    post_to_main([req, answer] {
      send_asset_answer(req, *answer);
      g_object_unref(req);
    });
  });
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
  // Pages of a local scheme may load file: URLs, which is how media reaches
  // WebKit's players (they take no custom scheme); the page policy decides
  // which kinds of loads (media-src) get them. Each view also allows file
  // access from such pages, without which a local page's module script and
  // workers are refused (see configure_view_settings).
  webkit_security_manager_register_uri_scheme_as_local(sm, app_scheme.c_str());
}

void configure_view_settings(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
}

}  // namespace tessaryn::framework
