// GLib, GTK and WebKit messages go into our log, one target per log domain.
#include <glib.h>

#include <cctype>
#include <cstring>
#include <string>

#include "framework/app_internal.h"
#include "util/log.h"

namespace tessaryn::framework {

namespace {

std::string target_for_domain(const char* domain) {
  if (!domain || !*domain) return "glib";
  std::string t;
  for (const char* p = domain; *p; ++p) t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
  return t;
}

GLogWriterOutput glib_writer(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  const char* domain = nullptr;
  std::string message;
  for (gsize i = 0; i < n; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0) {
      domain = static_cast<const char*>(fields[i].value);
    } else if (std::strcmp(fields[i].key, "MESSAGE") == 0) {
      const char* v = static_cast<const char*>(fields[i].value);
      message = fields[i].length < 0 ? std::string(v) : std::string(v, static_cast<std::size_t>(fields[i].length));
    }
  }
  auto logger = log::get(target_for_domain(domain));
  spdlog::level::level_enum lv = spdlog::level::debug;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
    lv = spdlog::level::err;
  else if (level & G_LOG_LEVEL_WARNING)
    lv = spdlog::level::warn;
  else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
    lv = spdlog::level::info;
  logger->log(lv, "{}", message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_logs() {
  static bool done = false;
  if (done) return;
  done = true;
  g_log_set_writer_func(glib_writer, nullptr, nullptr);
}

}  // namespace tessaryn::framework
