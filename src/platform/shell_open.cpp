#include "platform/shell_open.h"

#include <gio/gio.h>

namespace tessaryn::platform {

namespace {

AppError from_gerror(GError* err, const char* fallback) {
  AppError e = AppError::io(err && err->message ? err->message : fallback);
  if (err) g_error_free(err);
  return e;
}

}  // namespace

Status open_with_default_app(const std::string& path) {
  GError* err = nullptr;
  // GLib escapes the path into a URI; it refuses relative paths.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (uri == nullptr) return from_gerror(err, "the path has no file URI");
  gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &err);
  g_free(uri);
  if (!launched) return from_gerror(err, "no application opens the file");
  return ok_status();
}

}  // namespace tessaryn::platform
