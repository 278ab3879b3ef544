#include "config/app_context.h"

#include <fmt/format.h>

#include <algorithm>

namespace tessaryn::config {

std::string app_origin() { return fmt::format("{}://{}", kAppScheme, kAppHost); }

std::string app_url(std::string_view page) { return fmt::format("{}/{}", app_origin(), page); }

std::string SemVer::to_string() const { return fmt::format("{}.{}.{}", major, minor, patch); }

std::string ContentSecurityPolicy::to_string() const {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

const CspDirective* ContentSecurityPolicy::find(std::string_view name) const {
  for (const auto& d : directives)
    if (d.name == name) return &d;
  return nullptr;
}

const WindowConfig* AppConfig::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

namespace {

ContentSecurityPolicy make_policy() {
  const std::string self = "'self'";
  const std::string asset_scheme = fmt::format("{}:", kAssetScheme);
  const std::string asset_origin = fmt::format("{}://{}", kAssetScheme, kAssetHost);
  const std::string ipc_scheme = fmt::format("{}:", kIpcScheme);
  const std::string ipc_origin = fmt::format("{}://localhost", kIpcScheme);
  return ContentSecurityPolicy{{
      {"default-src", {self}},
      {"img-src", {self, asset_scheme, asset_origin, "data:", "blob:"}},
      // WebKit plays media only from blob:, data:, file: and http(s): a
      // document's audio and video are given to the players as file: URLs.
      {"media-src", {self, asset_scheme, asset_origin, "file:"}},
      {"script-src", {self, "blob:"}},
      {"style-src", {self, "'unsafe-inline'"}},
      {"connect-src", {self, ipc_scheme, ipc_origin, asset_scheme, asset_origin}},
      {"worker-src", {self, "blob:"}},
      {"frame-ancestors", {"'none'"}},
      {"base-uri", {self}},
  }};
}

WindowConfig make_main_window() {
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Tessaryn";
  w.width = 1400;
  w.height = 900;
  w.min_width = 800;
  w.min_height = 600;
  w.center = true;
  w.maximized = true;
  return w;
}

}  // namespace

AppContext build_app_context() {
  AppContext ctx;
  AppConfig& c = ctx.config;
  c.product_name = "Tessaryn";
  c.version = "1.0.6";
  c.identifier = "com.tessaryn.app";
  c.windows.push_back(make_main_window());
  c.security.csp = make_policy();
  c.security.disable_csp_modification = false;
  c.security.asset_protocol.enabled = true;
  c.security.asset_protocol.scope = {"**/*"};

  ctx.package.name = "Tessaryn";
  ctx.package.version = SemVer{1, 0, 6};
  ctx.package.package_name = "tessaryn";
  ctx.package.authors = "Tessaryn developers";
  ctx.package.description = "Local-first desktop assistant for your own files";

  ctx.assets = &embedded_assets();
  ctx.default_window_icon = make_default_window_icon();
  ctx.injected_script_names = {"core", "dialog", "fs", "global-shortcut", "notification", "shell"};
  ctx.acl = make_acl();
  return ctx;
}

std::string AppContext::csp_for_page(std::string_view key) const {
  ContentSecurityPolicy policy = config.security.csp;
  if (!config.security.disable_csp_modification && assets != nullptr) {
    CspDirective* script = nullptr;
    for (auto& d : policy.directives)
      if (d.name == "script-src") script = &d;
    if (script == nullptr) {
      policy.directives.push_back({"script-src", {}});
      script = &policy.directives.back();
    }
    if (std::find(script->sources.begin(), script->sources.end(), "'self'") == script->sources.end())
      script->sources.push_back("'self'");
    for (const auto& h : assets->global_script_hashes()) script->sources.push_back(h);
    for (const auto& h : assets->page_script_hashes(key)) script->sources.push_back(h);
  }
  return policy.to_string();
}

std::optional<ServedAsset> AppContext::serve(std::string_view path) const {
  if (assets == nullptr) return std::nullopt;
  size_t cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  std::string key = (path.empty() || path.front() != '/') ? "/" + std::string(path) : std::string(path);
  if (key == "/") key = "/index.html";
  auto bytes = assets->unpack(key);
  if (!bytes) return std::nullopt;
  ServedAsset out;
  out.content_type = std::string(content_type_for(key));
  if (out.content_type == "text/html") out.csp = csp_for_page(key);
  out.key = std::move(key);
  out.bytes = std::move(*bytes);
  return out;
}

}  // namespace tessaryn::config
