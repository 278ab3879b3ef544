#include "framework/serving.h"
#include "util/text.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

namespace tessaryn::framework {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string_view strip_query(std::string_view s) {
  auto q = s.find_first_of("?#");
  return q == std::string_view::npos ? s : s.substr(0, q);
}

}  // namespace

RangeAnswer parse_range(std::optional<std::string_view> header, std::uint64_t size) {
  RangeAnswer whole{RangeKind::Whole, {0, size == 0 ? 0 : size - 1}};
  if (!header) return whole;
  RangeAnswer bad{RangeKind::Unsatisfiable, {}};
  std::string_view h = trim(*header);
  constexpr std::string_view unit = "bytes=";
  if (h.size() < unit.size() || ascii_lower(h.substr(0, unit.size())) != unit) return bad;
  h.remove_prefix(unit.size());
  // Only the first of several ranges is served.
  auto comma = h.find(',');
  std::string_view spec = trim(comma == std::string_view::npos ? h : h.substr(0, comma));
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return bad;
  std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
  if (a.empty()) {
    auto n = parse_u64(b);
    if (!n || *n == 0 || size == 0) return bad;
    std::uint64_t len = std::min(*n, size);
    return {RangeKind::Partial, {size - len, size - 1}};
  }
  auto start = parse_u64(a);
  if (!start || *start >= size) return bad;
  std::uint64_t end = size - 1;
  if (!b.empty()) {
    auto e = parse_u64(b);
    if (!e || *e < *start) return bad;
    end = std::min(*e, size - 1);
  }
  return {RangeKind::Partial, {*start, end}};
}

std::string content_type_for_path(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"html", "text/html"},         {"htm", "text/html"},         {"js", "text/javascript"},
      {"mjs", "text/javascript"},    {"cjs", "text/javascript"},   {"css", "text/css"},
      {"svg", "image/svg+xml"},      {"json", "application/json"}, {"map", "application/json"},
      {"wasm", "application/wasm"},  {"txt", "text/plain"},        {"md", "text/markdown"},
      {"markdown", "text/markdown"}, {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},        {"gif", "image/gif"},         {"webp", "image/webp"},
      {"bmp", "image/bmp"},          {"ico", "image/x-icon"},      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},        {"avif", "image/avif"},       {"pdf", "application/pdf"},
      {"mp4", "video/mp4"},          {"m4v", "video/mp4"},         {"webm", "video/webm"},
      {"mov", "video/quicktime"},    {"mkv", "video/x-matroska"},  {"avi", "video/x-msvideo"},
      {"ogv", "video/ogg"},          {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},          {"oga", "audio/ogg"},         {"opus", "audio/ogg"},
      {"m4a", "audio/mp4"},          {"aac", "audio/aac"},         {"flac", "audio/flac"},
      {"woff", "font/woff"},         {"woff2", "font/woff2"},      {"ttf", "font/ttf"},
      {"otf", "font/otf"},           {"xml", "application/xml"},
  };
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    auto it = table.find(ascii_lower(name.substr(dot + 1)));
    if (it != table.end()) return it->second;
  }
  std::string fname(name);
  gboolean uncertain = FALSE;
  gchar* ct = g_content_type_guess(fname.c_str(), nullptr, 0, &uncertain);
  std::string out = "application/octet-stream";
  if (ct && !uncertain) {
    if (gchar* mime = g_content_type_get_mime_type(ct)) {
      out = mime;
      g_free(mime);
    }
  }
  g_free(ct);
  return out;
}

bool glob_match(std::string_view pattern, std::string_view path) {
  if (pattern.empty()) return path.empty();
  if (pattern.substr(0, 2) == "**") {
    std::string_view rest = pattern.substr(2);
    for (std::size_t i = 0; i <= path.size(); ++i)
      if (glob_match(rest, path.substr(i))) return true;
    return false;
  }
  if (pattern.front() == '*') {
    std::string_view rest = pattern.substr(1);
    for (std::size_t i = 0; i <= path.size(); ++i) {
      if (glob_match(rest, path.substr(i))) return true;
      if (i < path.size() && path[i] == '/') return false;
    }
    return false;
  }
  if (path.empty()) return false;
  if (pattern.front() == '?') return path.front() != '/' && glob_match(pattern.substr(1), path.substr(1));
  return pattern.front() == path.front() && glob_match(pattern.substr(1), path.substr(1));
}

std::optional<std::string> app_asset_key(std::string_view uri) {
  std::string prefix = std::string(kAppOrigin);
  if (uri.size() < prefix.size() || ascii_lower(uri.substr(0, prefix.size())) != prefix) return std::nullopt;
  std::string_view rest = strip_query(uri.substr(prefix.size()));
  if (!rest.empty() && rest.front() != '/') return std::nullopt;  // e.g. tessaryn://localhostx
  auto decoded = percent_decode(rest);
  if (!decoded) return std::nullopt;
  if (decoded->empty() || *decoded == "/") return std::string("/index.html");
  if (decoded->find('\0') != std::string::npos) return std::nullopt;
  return decoded;
}

std::optional<std::string> asset_path_from_uri(std::string_view uri) {
  std::string prefix = std::string(kAssetOrigin);
  if (uri.size() < prefix.size() || ascii_lower(uri.substr(0, prefix.size())) != prefix) return std::nullopt;
  std::string_view rest = strip_query(uri.substr(prefix.size()));
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  rest.remove_prefix(1);
  auto decoded = percent_decode(rest);
  if (!decoded || decoded->empty()) return std::nullopt;
  if (decoded->front() != '/') decoded->insert(decoded->begin(), '/');
  if (decoded->find('\0') != std::string::npos) return std::nullopt;
  return decoded;
}

std::string asset_url_for_path(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = std::string(kAssetOrigin) + "/";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' ||
        c == '(' || c == ')') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string origin_of(std::string_view uri) {
  auto colon = uri.find("://");
  if (colon == std::string_view::npos) return {};
  auto end = uri.find_first_of("/?#", colon + 3);
  std::string out = ascii_lower(uri.substr(0, colon)) + "://";
  out += ascii_lower(uri.substr(colon + 3, end == std::string_view::npos ? std::string_view::npos : end - colon - 3));
  return out;
}

}  // namespace tessaryn::framework
