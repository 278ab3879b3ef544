#include "framework/tray.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <filesystem>

#include "framework/app.h"
#include "framework/app_internal.h"
#include "framework/tray_folder.h"
#include "util/log.h"

namespace tessaryn::framework {

namespace {

struct TrayState {
  App* app;
  TrayConfig config;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
};

struct ItemTarget {
  TrayState* tray;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* t = static_cast<ItemTarget*>(data);
  if (t->tray->config.on_menu) t->tray->config.on_menu(*t->tray->app, t->id);
}

Result<std::string> write_icon(const config::Icon& icon, const std::string& dir, const std::string& name) {
  GdkPixbuf* pb = pixbuf_from_icon(icon);
  if (!pb) return AppError::framework("the tray icon image is empty");
  std::string path = dir + "/" + name + ".png";
  GError* err = nullptr;
  gboolean ok = gdk_pixbuf_save(pb, path.c_str(), "png", &err, nullptr);
  g_object_unref(pb);
  if (!ok) {
    std::string msg = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return AppError::framework(fmt::format("cannot write the tray icon {}: {}", path, msg));
  }
  return path;
}

void add_icon_search_path(const std::string& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(dir, ec);
  for (const std::string& p : {dir, ec ? dir : canonical.string()}) {
    gchar** paths = nullptr;
    gint n = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &n);
    bool present = false;
    for (gint i = 0; i < n && !present; ++i) present = paths[i] && p == paths[i];
    g_strfreev(paths);
    if (!present) gtk_icon_theme_append_search_path(theme, p.c_str());
  }
}

}  // namespace

Status create_tray(App& app, TrayConfig config) {
  auto* state = new TrayState{&app, std::move(config)};  // lives until the process ends
  const std::string& ident = app.context().identifier;
  std::string id = state->config.id.empty() ? ident + ".tray" : state->config.id;
  auto folder = create_tray_folder(ident, std::getenv("XDG_RUNTIME_DIR"), g_get_tmp_dir());
  if (!folder.ok()) return folder.error();
  std::string dir = folder.value().string();
  app.impl().at_exit.push_back([dir] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  std::string icon_name = "tray-icon";
  auto written = write_icon(state->config.icon, dir, icon_name);
  if (!written.ok()) return written.error();

  GtkWidget* menu = gtk_menu_new();
  GtkWidget* secondary = nullptr;
  for (const auto& item : state->config.items) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
    if (!mi) return AppError::framework(fmt::format("cannot create the menu item {}", item.id));
    gtk_widget_set_sensitive(mi, item.enabled);
    g_signal_connect_data(
        mi, "activate", G_CALLBACK(on_item_activate), new ItemTarget{state, item.id},
        [](gpointer p, GClosure*) { delete static_cast<ItemTarget*>(p); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    if (item.id == state->config.secondary_activation) secondary = mi;
  }
  gtk_widget_show_all(menu);

  // Without a status-notifier host the indicator falls back to a status
  // icon and looks for its folder in the icon theme's search path; when the
  // folder is not there its loop reads past the end of that list (and has
  // crashed the program). Put there first, the folder is found and the loop
  // ends inside the list.
  add_icon_search_path(dir);
  AppIndicator* ind = app_indicator_new_with_path(id.c_str(), icon_name.c_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
  if (!ind) return AppError::framework("cannot create the tray icon");
  app_indicator_set_icon_full(ind, icon_name.c_str(), state->config.tooltip.c_str());
  app_indicator_set_title(ind, state->config.tooltip.c_str());
  app_indicator_set_menu(ind, GTK_MENU(menu));
  if (secondary) app_indicator_set_secondary_activate_target(ind, secondary);
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  state->indicator = ind;
  state->menu = menu;
  log::get("framework::tray")->debug("Tray icon {} from {}", id, written.value());
  return {};
}

}  // namespace tessaryn::framework
