#include "app/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "framework/tray.h"
#include "util/log.h"

#ifndef TESSARYN_SOURCE_FOLDER_NAME
#define TESSARYN_SOURCE_FOLDER_NAME "tessaryn"
#endif

namespace tessaryn {

namespace fs = std::filesystem;

namespace {
const log::Logger log_tray{"tessaryn_lib"};

// Shows and focuses the main window but leaves a minimised one minimised:
// a focus request would have the window manager restore it.
void show_main(framework::App& app) {
  auto main = app.get_window("main");
  if (!main) return;
  (void)main->show();
  auto minimised = main->is_minimized();
  if (minimised.ok() && minimised.value()) return;
  (void)main->set_focus();
}
}  // namespace

Status build_tray(framework::App& app) {
  framework::TrayConfig cfg;
  cfg.items = {{"show", "Show Tessaryn", true}, {"quit", "Exit", true}};
  cfg.icon = app.context().default_icon;
  cfg.tooltip = "Tessaryn";
  // AppIndicator reports no clicks on the icon; a middle click picks "show".
  cfg.secondary_activation = "show";
  cfg.on_menu = on_tray_menu_event;
  TRY_STATUS(framework::create_tray(app, std::move(cfg)));
  log_tray()->info("System tray initialized");
  return {};
}

void on_tray_menu_event(framework::App& app, const std::string& id) {
  if (id == "show") {
    show_main(app);
  } else if (id == "quit") {
    app.exit(0);
  }
}

fs::path main_icon_path(const fs::path& folder) { return folder / "icons" / "icon.png"; }

std::optional<fs::path> existing_path(const std::optional<fs::path>& path) {
  std::error_code ec;
  if (path && fs::exists(*path, ec)) return path;
  return std::nullopt;
}

std::optional<fs::path> dev_main_icon_path(const std::optional<fs::path>& first,
                                           const std::optional<fs::path>& executable) {
  if (first) return first;
  if (!executable) return std::nullopt;
  fs::path up = executable->parent_path().parent_path().parent_path();
  return existing_path(main_icon_path(up / TESSARYN_SOURCE_FOLDER_NAME));
}

void set_main_window_icon(framework::App& app) {
  auto main = app.get_window("main");
  if (!main) return;
  auto res = app.resource_dir();
  std::optional<fs::path> first = res ? existing_path(main_icon_path(*res)) : std::nullopt;
  auto path = dev_main_icon_path(first, app.executable_path());
  if (!path) return;
  GError* err = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(path->c_str(), &err);
  if (!pb) {
    log_tray()->warn("Failed to load icon image: {}", err ? err->message : "unknown error");
    if (err) g_error_free(err);
    return;
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  g_object_unref(pb);
  if (!rgba) {
    log_tray()->warn("Failed to load icon image: {}", "cannot convert the image to RGBA");
    return;
  }
  const int width = gdk_pixbuf_get_width(rgba);
  const int height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* px = gdk_pixbuf_read_pixels(rgba);
  config::Icon icon;
  icon.width = static_cast<std::uint32_t>(width);
  icon.height = static_cast<std::uint32_t>(height);
  icon.rgba.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (int y = 0; y < height; ++y)
    icon.rgba.insert(icon.rgba.end(), px + static_cast<std::ptrdiff_t>(y) * stride,
                     px + static_cast<std::ptrdiff_t>(y) * stride + width * 4);
  g_object_unref(rgba);
  auto st = main->set_icon(icon);
  if (st.ok())
    log_tray()->info("Set high-resolution window icon ({}x{})", st.value().width, st.value().height);
  else
    log_tray()->warn("Failed to set window icon: {}", st.error().to_string());
}

}  // namespace tessaryn
