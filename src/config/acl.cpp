#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "config/app_context.h"

namespace tessaryn::config {

namespace {

// "set_focus" -> "set-focus": the permission form of a command name.
std::string kebab(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// "core:window" -> "window"; "global-shortcut" -> "global-shortcut".
std::string_view group_of(std::string_view manifest_key) {
  constexpr std::string_view kCore = "core:";
  return manifest_key.substr(0, kCore.size()) == kCore ? manifest_key.substr(kCore.size()) : manifest_key;
}

std::vector<std::string> allow_all(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back("allow-" + kebab(c));
  return out;
}

PermissionManifest manifest(std::string key, std::vector<std::string> commands, std::vector<std::string> defaults) {
  return PermissionManifest{std::move(key), std::move(commands), std::move(defaults)};
}

// A group whose default set allows every command it has.
PermissionManifest open_manifest(std::string key, std::vector<std::string> commands) {
  auto defaults = allow_all(commands);
  return manifest(std::move(key), std::move(commands), std::move(defaults));
}

std::vector<PermissionManifest> make_manifests() {
  std::vector<std::string> window_defaults = {"available_monitors",
                                              "current_monitor",
                                              "cursor_position",
                                              "get_all_windows",
                                              "inner_position",
                                              "inner_size",
                                              "internal_toggle_maximize",
                                              "is_always_on_top",
                                              "is_closable",
                                              "is_decorated",
                                              "is_enabled",
                                              "is_focused",
                                              "is_fullscreen",
                                              "is_maximizable",
                                              "is_maximized",
                                              "is_minimizable",
                                              "is_minimized",
                                              "is_resizable",
                                              "is_visible",
                                              "monitor_from_point",
                                              "outer_position",
                                              "outer_size",
                                              "primary_monitor",
                                              "scale_factor",
                                              "theme",
                                              "title"};
  std::vector<std::string> window_commands = window_defaults;
  for (const char* c : {"close",
                        "hide",
                        "show",
                        "set_focus",
                        "set_position",
                        "set_size",
                        "create",
                        "destroy",
                        "minimize",
                        "unminimize",
                        "maximize",
                        "unmaximize",
                        "toggle_maximize",
                        "start_dragging",
                        "start_resize_dragging",
                        "set_title",
                        "set_resizable",
                        "set_decorations",
                        "set_always_on_top",
                        "set_fullscreen",
                        "set_min_size",
                        "set_max_size",
                        "set_icon",
                        "set_skip_taskbar",
                        "center",
                        "request_user_attention"})
    window_commands.push_back(c);

  std::vector<std::string> webview_defaults = {"get_all_webviews", "internal_toggle_devtools", "webview_position",
                                               "webview_size"};
  std::vector<std::string> webview_commands = webview_defaults;
  for (const char* c : {"create_webview", "create_webview_window", "webview_close", "set_webview_size",
                        "set_webview_position", "set_webview_focus", "webview_navigate", "reparent"})
    webview_commands.push_back(c);

  std::vector<std::string> app_defaults = {"bundle_type",     "identifier",        "name",   "register_listener",
                                           "remove_listener", "framework_version", "version"};
  std::vector<std::string> app_commands = app_defaults;
  for (const char* c : {"app_show", "app_hide", "default_window_icon", "set_app_theme"}) app_commands.push_back(c);

  std::vector<PermissionManifest> m;
  m.push_back(manifest(
      "core", {},
      {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
       "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}));
  m.push_back(manifest("core:app", app_commands, allow_all(app_defaults)));
  m.push_back(open_manifest("core:event", {"emit", "emit_to", "listen", "unlisten"}));
  m.push_back(open_manifest("core:image", {"from_bytes", "from_path", "new", "rgba", "size"}));
  m.push_back(
      open_manifest("core:menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items",
                                  "new", "popup", "prepend", "remove", "remove_at", "set_accelerator",
                                  "set_as_window_menu", "set_checked", "set_enabled", "set_icon", "set_text", "text"}));
  m.push_back(open_manifest("core:path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize",
                                          "resolve", "resolve_directory"}));
  m.push_back(open_manifest("core:resources", {"close"}));
  m.push_back(open_manifest("core:tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_menu",
                                          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}));
  m.push_back(manifest("core:webview", webview_commands, allow_all(webview_defaults)));
  m.push_back(manifest("core:window", window_commands, allow_all(window_defaults)));
  m.push_back(open_manifest("dialog", {"ask", "confirm", "message", "open", "save"}));
  m.push_back(manifest("fs",
                       {"copy_file",
                        "create",
                        "exists",
                        "fstat",
                        "ftruncate",
                        "lstat",
                        "mkdir",
                        "open",
                        "read",
                        "read_dir",
                        "read_file",
                        "read_text_file",
                        "read_text_file_lines",
                        "read_text_file_lines_next",
                        "remove",
                        "rename",
                        "seek",
                        "size",
                        "stat",
                        "truncate",
                        "unwatch",
                        "watch",
                        "write",
                        "write_file",
                        "write_text_file"},
                       {"allow-exists", "allow-read-dir", "allow-read-file", "allow-read-text-file", "allow-stat"}));
  m.push_back(
      manifest("global-shortcut", {"is_registered", "register", "register_all", "unregister", "unregister_all"}, {}));
  m.push_back(open_manifest(
      "notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                       "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                       "register_action_types", "register_listener", "remove_active", "request_permission", "show"}));
  m.push_back(manifest("shell", {"execute", "kill", "open", "spawn", "stdin_write"}, {"allow-open"}));
  return m;
}

std::vector<Capability> make_capabilities() {
  Capability main;
  main.identifier = "default";
  main.description = "Commands of the framework the main window and the pop-ups use";
  main.windows = {"main", "notification-*"};
  main.permissions = {"core:default",
                      "core:window:allow-close",
                      "core:window:allow-hide",
                      "core:window:allow-show",
                      "core:window:allow-set-focus",
                      "dialog:default",
                      "global-shortcut:allow-is-registered",
                      "global-shortcut:allow-register",
                      "global-shortcut:allow-unregister",
                      "notification:default",
                      "shell:default"};
  // Pop-ups fit their window to their card; the main window may not resize itself.
  Capability popups;
  popups.identifier = "notification-popups";
  popups.description = "Pop-ups size and place themselves";
  popups.windows = {"notification-*"};
  popups.permissions = {"core:window:allow-set-size", "core:window:allow-set-position"};
  return {main, popups};
}

const PermissionManifest* find_manifest(const std::vector<PermissionManifest>& manifests, std::string_view key) {
  for (const auto& m : manifests)
    if (m.key == key) return &m;
  return nullptr;
}

struct Resolver {
  const std::vector<PermissionManifest>& manifests;
  std::set<std::string> allowed;
  std::set<std::string> denied;
  std::set<std::string> visiting;  // guards against a set that names itself

  // `local` is a permission of `m` ("allow-close", "default") or a full
  // reference ("core:path:default").
  void expand(const PermissionManifest& m, const std::string& local) {
    if (local.find(':') != std::string::npos) {
      expand_full(local);
      return;
    }
    if (local == "default") {
      std::string id = m.key + ":default";
      if (!visiting.insert(id).second) return;
      for (const auto& p : m.default_set) expand(m, p);
      visiting.erase(id);
      return;
    }
    bool allow = local.rfind("allow-", 0) == 0;
    bool deny = local.rfind("deny-", 0) == 0;
    if (!allow && !deny) return;
    std::string cmd = local.substr(allow ? 6 : 5);
    for (const auto& c : m.commands) {
      if (kebab(c) == cmd) {
        (allow ? allowed : denied).insert(fmt::format("plugin:{}|{}", group_of(m.key), c));
      }
    }
  }

  // "core:window:allow-close" -> manifest "core:window", "allow-close";
  // "dialog:default" -> manifest "dialog", "default"; "core:default" -> "core".
  void expand_full(const std::string& id) {
    size_t colon = id.rfind(':');
    if (colon == std::string::npos) return;
    const PermissionManifest* m = find_manifest(manifests, id.substr(0, colon));
    if (m == nullptr) return;
    expand(*m, id.substr(colon + 1));
  }
};

}  // namespace

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with backtracking to the last "*".
  size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

GrantTable resolve_grants(const std::vector<PermissionManifest>& manifests,
                          const std::vector<Capability>& capabilities) {
  GrantTable table;
  std::set<std::string> denied;
  for (const auto& cap : capabilities) {
    if (!cap.local) continue;  // only the app's own pages get grants
    Resolver r{manifests, {}, {}, {}};
    for (const auto& p : cap.permissions) r.expand_full(p);
    denied.insert(r.denied.begin(), r.denied.end());
    Grant grant{cap.windows};
    for (const auto& cmd : r.allowed) {
      auto& grants = table[cmd];
      if (std::find(grants.begin(), grants.end(), grant) == grants.end()) grants.push_back(grant);
    }
  }
  for (const auto& cmd : denied) table.erase(cmd);
  return table;
}

std::optional<std::string> Acl::check(std::string_view command, std::string_view window_label,
                                      bool from_app_origin) const {
  std::string refused = fmt::format("Command {} not allowed by ACL", command);
  if (!from_app_origin) return refused;
  if (command.substr(0, 7) != "plugin:") return std::nullopt;
  auto it = grants.find(std::string(command));
  if (it == grants.end()) return refused;
  for (const auto& g : it->second)
    for (const auto& pattern : g.windows)
      if (label_matches(pattern, window_label)) return std::nullopt;
  return refused;
}

Acl make_acl() {
  Acl acl;
  acl.manifests = make_manifests();
  acl.capabilities = make_capabilities();
  acl.grants = resolve_grants(acl.manifests, acl.capabilities);
  return acl;
}

}  // namespace tessaryn::config
