// The application: its builder and start, the dispatch of page calls, events,
// monitors, notifications and exit.
#include "framework/app.h"

#include <fmt/format.h>
#include <libnotify/notify.h>

#include <clocale>
#include <cstdio>
#include <system_error>

#include "framework/app_internal.h"
#include "framework/bridge.h"
#include "framework/call_args.h"
#include "framework/main_thread.h"
#include "util/json.h"
#include "util/log.h"

namespace tessaryn::framework {

namespace {

const log::Logger log_app{"framework"};

// --- automation ------------------------------------------------------------

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  auto w = impl->find("main");
  if (!w && !impl->windows.empty()) w = impl->windows.begin()->second;
  return w ? w->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->ctx.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(impl->ctx.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), impl);
  log_app()->info("Automation session started");
}

struct Starter {
  App::Impl* impl;
  SetupFn setup;
  std::optional<AppError> fatal;
};

gboolean start_app(gpointer data) {
  auto* s = static_cast<Starter*>(data);
  for (const auto& cfg : s->impl->ctx.windows) {
    auto st = s->impl->create_window_main(cfg);
    if (!st.ok()) {
      s->fatal = st.error();
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }
  }
  if (s->setup) {
    auto st = s->setup(*s->impl->app);
    if (!st.ok()) {
      s->fatal = st.error();
      gtk_main_quit();
    }
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

std::string dump_json(const nlohmann::json& j) { return json::dump(j); }

// --- App::Impl -------------------------------------------------------------

void App::Impl::dispatch(const std::shared_ptr<Win>& win, Invocation call) {
  (void)win;
  const std::string cmd = call.command;
  try {
    constexpr std::string_view prefix = "plugin:";
    if (cmd.rfind(prefix, 0) == 0) {
      std::string_view rest = std::string_view(cmd).substr(prefix.size());
      auto bar = rest.find('|');
      if (bar != std::string_view::npos) {
        std::string_view group = rest.substr(0, bar), name = rest.substr(bar + 1);
        if (handle_core_command(*app, group, name, call)) return;
        for (auto& p : plugins) {
          if (p->name() != group) continue;
          if (p->handle(*app, name, call)) return;
          break;
        }
      }
      call.responder.reject(command_not_found(cmd));
      return;
    }
    if (handler && handler(*app, call)) return;
    call.responder.reject(command_not_found(cmd));
  } catch (const ArgError& e) {
    call.responder.reject(e.what());
  } catch (const std::exception& e) {
    // Whatever else a handler throws stays in the log; the page gets our words.
    log_app()->warn("Command {} failed: {}", cmd, e.what());
    call.responder.reject(fmt::format("Framework error: command `{}` failed", cmd));
  }
}

// --- Builder ---------------------------------------------------------------

Builder& Builder::plugin(std::unique_ptr<Plugin> p) {
  plugins_.push_back(std::move(p));
  return *this;
}
Builder& Builder::setup(SetupFn f) {
  setup_ = std::move(f);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler h) {
  handler_ = std::move(h);
  return *this;
}
Builder& Builder::automation(bool on) {
  automation_ = on;
  return *this;
}
Builder& Builder::hide_on_close(std::string label) {
  hide_on_close_.insert(std::move(label));
  return *this;
}
Builder& Builder::single_instance(std::filesystem::path lock_file, std::function<void(App&)> on_activate) {
  lock_file_ = std::move(lock_file);
  on_activate_ = std::move(on_activate);
  return *this;
}

Builder& Builder::failed_start(std::function<void(const AppError&)> f) {
  failed_start_ = std::move(f);
  return *this;
}

Result<int> Builder::run(Context ctx) {
  mark_main_thread();
  route_glib_logs();
  std::unique_ptr<Instance> instance;
  if (!lock_file_.empty()) {
    // Before any window: a start that hands over shows nothing of its own.
    instance = std::make_unique<Instance>();
    auto claim = instance->claim(ctx.product_name, ctx.identifier, lock_file_);
    if (!claim.ok()) return std::move(claim).error();
    if (*claim == Instance::Claim::HandedOver) return 0;
  }
  if (!gtk_init_check(nullptr, nullptr))
    return AppError::framework("cannot open the display: an X11 display (DISPLAY) is needed");
  std::setlocale(LC_NUMERIC, "C");  // GTK took the user's locale; numbers keep "." before any worker exists

  auto impl = std::make_unique<App::Impl>();
  impl->ctx = std::move(ctx);
  impl->automation = automation_;
  impl->hide_on_close = std::move(hide_on_close_);
  impl->plugins = std::move(plugins_);
  impl->handler = std::move(handler_);
  impl->instance = std::move(instance);
  App::Impl* ip = impl.get();
  // The application lives until the process ends; windows and workers keep
  // pointers into it.
  auto* app = new App(std::move(impl));
  ip->app = app;
  if (ip->instance && on_activate_) ip->instance->on_activate([app, f = std::move(on_activate_)] { f(*app); });

  ip->web_context = webkit_web_context_new();
  if (automation_) {
    webkit_web_context_set_automation_allowed(ip->web_context, TRUE);
    g_signal_connect(ip->web_context, "automation-started", G_CALLBACK(on_automation_started), ip);
  }
  register_schemes(*ip);
  if (GdkPixbuf* pb = pixbuf_from_icon(ip->ctx.default_icon)) {
    gtk_window_set_default_icon(pb);
    g_object_unref(pb);
  }
  for (auto& p : ip->plugins) {
    auto st = p->init(*app);
    if (!st.ok()) return st.error();
  }
  Starter starter{ip, std::move(setup_), std::nullopt};
  // Ahead of everything the loop has to do: at idle priority the start waits
  // for as long as the web engine and an automation driver keep the loop
  // busy (seconds to minutes on a loaded machine), and a driver asking for
  // the main window meanwhile finds none.
  g_idle_add_full(G_PRIORITY_HIGH, start_app, &starter, nullptr);
  gtk_main();
  for (auto& f : ip->at_exit) f();
  if (starter.fatal) {
    if (failed_start_) failed_start_(*starter.fatal);
    return *starter.fatal;
  }
  return ip->exit_code;
}

void show_error_window(const std::string& title, const std::string& heading, const std::string& text) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) gtk_widget_hide(GTK_WIDGET(w->data));
  g_list_free(windows);
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", heading.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

// --- App -------------------------------------------------------------------

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::~App() = default;

const Context& App::context() const { return impl_->ctx; }
bool App::automation() const { return impl_->automation; }

std::optional<WindowHandle> App::get_window(std::string_view label) {
  std::string l(label);
  bool exists = run_on_main([&] { return impl_->find(l) != nullptr; });
  if (!exists) return std::nullopt;
  return WindowHandle(this, l);
}

std::vector<std::string> App::window_labels() {
  return run_on_main([&] {
    std::vector<std::string> out;
    for (const auto& [label, w] : impl_->windows) out.push_back(label);
    return out;
  });
}

Status App::create_window(const config::WindowConfig& config) {
  return run_on_main([&] { return impl_->create_window_main(config); });
}

void App::emit(std::string_view event, const nlohmann::json& payload) {
  std::string script = event_dispatch_script(event, dump_json(payload));
  // Only pages that listen for it: each script run is a round trip to the web
  // process, and a window that does not listen would drop it anyway.
  post_to_main([this, e = std::string(event), script = std::move(script)] {
    for (const auto& [label, w] : impl_->windows) {
      auto it = w->listening.find(e);
      if (it != w->listening.end() && it->second > 0) impl_->eval_in(w, script);
    }
  });
}

void App::after(std::chrono::milliseconds delay, std::function<void()> f) {
  struct Later {
    std::function<void()> f;
  };
  auto* later = new Later{std::move(f)};
  post_to_main([delay, later] {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
          static_cast<Later*>(data)->f();
          return G_SOURCE_REMOVE;
        },
        later, [](gpointer data) { delete static_cast<Later*>(data); });
  });
}

void App::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  std::string script = event_dispatch_script(event, dump_json(payload));
  post_to_main([this, l = std::string(label), script = std::move(script)] { impl_->eval_in(impl_->find(l), script); });
}

namespace {
Monitor to_monitor(GdkMonitor* m) {
  GdkRectangle g{};
  gdk_monitor_get_geometry(m, &g);
  double s = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return Monitor{model ? model : "", g.x * s, g.y * s, g.width * s, g.height * s, s};
}
}  // namespace

Result<std::optional<Monitor>> App::primary_monitor() {
  return run_on_main([]() -> Result<std::optional<Monitor>> {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return AppError::framework("no display");
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (!m) return std::optional<Monitor>{};
    return std::optional<Monitor>(to_monitor(m));
  });
}

Result<std::vector<Monitor>> App::available_monitors() {
  return run_on_main([]() -> Result<std::vector<Monitor>> {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return AppError::framework("no display");
    std::vector<Monitor> out;
    int n = gdk_display_get_n_monitors(d);
    for (int i = 0; i < n; ++i)
      if (GdkMonitor* m = gdk_display_get_monitor(d, i)) out.push_back(to_monitor(m));
    return out;
  });
}

std::optional<std::filesystem::path> App::executable_path() const {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> App::resource_dir() const {
  auto exe = executable_path();
  if (!exe) return std::nullopt;
  return exe->parent_path();
}

GlobalShortcuts& App::global_shortcut() { return impl_->shortcuts; }

Status App::notify(const std::string& title, const std::string& body) {
  return run_on_main([&]() -> Status {
    if (!impl_->notify_ready) {
      if (!notify_init(impl_->ctx.product_name.c_str()))
        return AppError::framework("the notification service cannot be reached");
      impl_->notify_ready = true;
    }
    NotifyNotification* n = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
    notify_notification_set_hint_string(n, "desktop-entry", impl_->ctx.identifier.c_str());
    GError* err = nullptr;
    gboolean ok = notify_notification_show(n, &err);
    g_object_unref(n);
    if (!ok) {
      std::string msg = err ? err->message : "unknown error";
      if (err) g_error_free(err);
      return AppError::framework(fmt::format("notification not shown: {}", msg));
    }
    return {};
  });
}

void App::exit(int code) {
  post_to_main([this, code] {
    impl_->exit_code = code;
    gtk_main_quit();
  });
}

}  // namespace tessaryn::framework
