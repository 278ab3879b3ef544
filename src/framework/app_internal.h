// The inside of App, shared by the framework's own sources only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>

#include "framework/app.h"
#include "framework/global_shortcut.h"
#include "framework/instance.h"

namespace tessaryn::framework {

struct Win {
  std::string label;
  config::WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::map<std::string, int> listening;  // event -> number of page listeners
  bool maximised_when_hidden = false;    // to be maximised again once mapped
  // Scripts waiting to run in the page, in the order they were asked for; sent
  // as one run, since each run is a round trip to the web process.
  std::string pending;
  bool flush_due = false;
};

struct App::Impl {
  Context ctx;
  bool automation = false;
  std::set<std::string, std::less<>> hide_on_close;
  std::vector<std::unique_ptr<Plugin>> plugins;
  InvokeHandler handler;
  App* app = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::shared_ptr<Win>, std::less<>> windows;  // main thread only
  GlobalShortcuts shortcuts;
  int exit_code = 0;
  // Run in order when the main loop has ended, before run() returns.
  std::vector<std::function<void()>> at_exit;
  bool notify_ready = false;
  // Holds the data folder's lock for the life of the process.
  std::unique_ptr<Instance> instance;

  // Main thread only.
  std::shared_ptr<Win> find(std::string_view label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }
  Status create_window_main(const config::WindowConfig& config);
  void dispatch(const std::shared_ptr<Win>& win, Invocation call);
  // Queues the script for the page's next batch, due within kBatchDelay.
  void eval_in(const std::shared_ptr<Win>& win, const std::string& script);
  // Queues it and sends the batch at once (what a person acted on).
  void eval_now(const std::shared_ptr<Win>& win, const std::string& script);
  // Sends what is queued, before anything that must come after it.
  void flush(const std::shared_ptr<Win>& win);
};

// Core command groups the page calls as "plugin:window|...", "plugin:event|...", "plugin:app|...".
bool handle_core_command(App& app, std::string_view group, std::string_view command, Invocation& call);

// Scheme handlers of the app origin and the asset protocol.
void register_schemes(App::Impl& impl);
// The settings every view of the app origin needs with those schemes.
void configure_view_settings(WebKitWebView* view);

GdkPixbuf* pixbuf_from_icon(const config::Icon& icon);

// Sends GLib, GTK and WebKit messages to our log (once per process).
void route_glib_logs();

// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown on.
std::string dump_json(const nlohmann::json& j);

}  // namespace tessaryn::framework
