// The configuration built into the executable: identity, the main window,
// the pages' security policy, the asset protocol, the embedded interface,
// the default window icon and the command grants. Everything here is fixed
// at build time; nothing is read from a file or changed while running.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/window.h"

namespace tessaryn::config {

// Schemes and hosts the framework serves. The page lives at
// "tessaryn://localhost/index.html"; local files at "asset://localhost/<path>".
inline constexpr std::string_view kAppScheme = "tessaryn";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kIpcScheme = "ipc";

// "tessaryn://localhost" (no trailing slash): the origin the ACL admits.
std::string app_origin();
// "tessaryn://localhost/" + page, e.g. app_url("index.html?notification=true").
std::string app_url(std::string_view page);

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string to_string() const;  // "1.0.6"
};

struct PackageInfo {
  std::string name;          // "Tessaryn"
  SemVer version;            // 1.0.6
  std::string package_name;  // "tessaryn"
  std::string authors;
  std::string description;
};

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

// Directives in order; text form "name src src; name src ...".
struct ContentSecurityPolicy {
  std::vector<CspDirective> directives;
  std::string to_string() const;
  const CspDirective* find(std::string_view name) const;
};

struct AssetProtocolConfig {
  bool enabled = false;
  std::vector<std::string> scope;  // glob patterns; "**/*" admits every path
  std::vector<std::string> deny;
};

struct SecurityConfig {
  ContentSecurityPolicy csp;
  // false: the framework adds script hashes to "script-src" of HTML answers.
  bool disable_csp_modification = false;
  AssetProtocolConfig asset_protocol;
};

struct AppConfig {
  std::string product_name;           // "Tessaryn"
  std::string version;                // "1.0.6"
  std::string identifier;             // "com.tessaryn.app"
  std::vector<WindowConfig> windows;  // exactly one: "main"
  SecurityConfig security;

  const WindowConfig* window(std::string_view label) const;
};

// ---- embedded assets ----

// One stored asset: its key ("/index.html") and its Brotli bytes.
struct PackedAsset {
  std::string_view key;
  std::string_view compressed;
  std::size_t unpacked_size = 0;
};

// What the app origin answers for one path.
struct ServedAsset {
  std::string key;           // "/index.html"
  std::string bytes;         // unpacked
  std::string content_type;  // "text/html", "text/javascript", ...
  // The Content-Security-Policy header value for HTML answers, else empty.
  std::string csp;
};

class AssetTable {
 public:
  AssetTable() = default;
  AssetTable(std::vector<PackedAsset> assets, std::vector<std::string> global_script_hashes,
             std::map<std::string, std::vector<std::string>> page_script_hashes);

  const std::vector<PackedAsset>& assets() const { return assets_; }
  // "'sha256-<base64>'" per script asset: interface script, pdf worker, others.
  const std::vector<std::string>& global_script_hashes() const { return global_hashes_; }
  // Per-page hashes ("/index.html" -> empty list).
  const std::vector<std::string>& page_script_hashes(std::string_view key) const;

  const PackedAsset* find(std::string_view key) const;
  // Unpacked bytes of a key, or nullopt when the key is unknown or the
  // stored bytes do not unpack.
  std::optional<std::string> unpack(std::string_view key) const;

 private:
  std::vector<PackedAsset> assets_;  // sorted by key
  std::vector<std::string> global_hashes_;
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes_;
};

// The table compiled from the interface's build output.
const AssetTable& embedded_assets();

// Content type implied by a key's extension ("application/octet-stream"
// for an unknown one).
std::string_view content_type_for(std::string_view key);

// ---- command grants ----

// One grant: the window-label patterns it covers ("*" = any run of
// characters). Web-view patterns are always empty here.
struct Grant {
  std::vector<std::string> windows;
  bool operator==(const Grant&) const = default;
};

// The program's one capability as written in the source.
struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;      // "main", "notification-*"
  std::vector<std::string> permissions;  // "core:default", "dialog:default", ...
  bool local = true;                     // pages of the app origin
  std::vector<std::string> remote_urls;  // none
};

// A framework or plug-in command group's permissions.
struct PermissionManifest {
  std::string key;                    // "core:window", "dialog", ...
  std::vector<std::string> commands;  // every command of the group
  // The default set: names of this manifest's permissions ("allow-close")
  // or of other sets ("core:window:default").
  std::vector<std::string> default_set;
};

// "plugin:<group>|<command>" -> grants.
using GrantTable = std::map<std::string, std::vector<Grant>>;

struct Acl {
  std::vector<PermissionManifest> manifests;
  std::vector<Capability> capabilities;
  GrantTable grants;  // resolved from the capabilities

  // The text a page's call rejects with, or nullopt when the call is
  // admitted. Names starting "plugin:" need a grant matching the window
  // label; others are the program's own and pass. A page of another
  // origin gets nothing.
  std::optional<std::string> check(std::string_view command, std::string_view window_label, bool from_app_origin) const;
};

// "*" matches any run of characters (the empty one included).
bool label_matches(std::string_view pattern, std::string_view label);

// Expands capabilities against the manifests into the grant table.
// An unknown permission name is skipped (the build checks it in tests).
GrantTable resolve_grants(const std::vector<PermissionManifest>& manifests,
                          const std::vector<Capability>& capabilities);

// The program's manifests and capability, resolved.
Acl make_acl();

// ---- the icon ----

// The 16 x 16 default window icon: a rounded cyan square with a white ring
// and a white dot.
Icon make_default_window_icon();

// ---- the whole context ----

struct AppContext {
  AppConfig config;
  PackageInfo package;
  const AssetTable* assets = nullptr;  // the embedded table
  Icon default_window_icon;            // 16 x 16
  // Page scripts injected into every page (the framework's global API and
  // its plug-ins'); the framework fills them in, keyed by name.
  std::vector<std::string> injected_script_names;
  Acl acl;

  // Serves a path of the app origin: query and fragment dropped, "" and "/"
  // mean "/index.html"; nullopt when the key is not in the table.
  std::optional<ServedAsset> serve(std::string_view path) const;
  // The policy text for an HTML answer of `key`: "script-src" gets "'self'"
  // when missing, then the global and the page's script hashes.
  std::string csp_for_page(std::string_view key) const;
};

// Assembles the context from constants. Cheap; call once at start.
AppContext build_app_context();

}  // namespace tessaryn::config
