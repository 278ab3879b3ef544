#include "framework/app.h"

#include <fmt/format.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "framework/app_internal.h"
#include "framework/bridge.h"
#include "framework/main_thread.h"
#include "framework/serving.h"
#include "framework/x11.h"
#include "util/log.h"

namespace tessaryn::framework {

namespace {

const std::shared_ptr<spdlog::logger>& lg() {
  static auto l = log::get("framework");
  return l;
}

constexpr const char* kCloseRequested = "tessaryn://close-requested";

std::string dump_json(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// --- GLib, GTK and WebKit messages into our log -----------------------------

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

void route_glib_logs() {
  static bool done = false;
  if (done) return;
  done = true;
  g_log_set_writer_func(glib_writer, nullptr, nullptr);
}

// --- windows ---------------------------------------------------------------

struct ViewTarget {
  App::Impl* impl;
  std::string label;
};

void free_view_target(gpointer data, GClosure*) { delete static_cast<ViewTarget*>(data); }

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* t = static_cast<ViewTarget*>(data);
  auto win = t->impl->find(t->label);
  JSCContext* js = jsc_value_get_context(value);
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  auto deliver = [reply, js](bool ok, nlohmann::ordered_json v) {
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    envelope["ok"] = ok;
    envelope[ok ? "value" : "error"] = std::move(v);
    std::string text = envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    post_to_main([reply, js, text = std::move(text)] {
      JSCValue* s = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, s);
      g_object_unref(s);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  if (!win || !win->view) {
    Responder("", deliver).reject("Framework error: the calling window is gone");
    return TRUE;
  }
  std::string text;
  if (jsc_value_is_string(value)) {
    gchar* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  auto msg = parse_ipc_message(text);
  if (!msg.ok()) {
    Responder("", deliver).reject(msg.error().to_string());
    return TRUE;
  }
  Invocation call;
  call.command = msg.value().command;
  call.args = std::move(msg.value().args);
  call.window_label = win->label;
  call.responder = Responder(call.command, deliver);
  const char* uri = webkit_web_view_get_uri(win->view);
  bool from_app = origin_of(uri ? uri : "") == kAppOrigin;
  if (t->impl->ctx.check_command) {
    if (auto refused = t->impl->ctx.check_command(call.command, call.window_label, from_app)) {
      if (!from_app) lg()->warn("Refused command {} from {}", call.command, uri ? uri : "");
      call.responder.reject(*refused);
      return TRUE;
    }
  } else if (!from_app || call.command.rfind("plugin:", 0) == 0) {
    call.responder.reject(command_not_allowed(call.command));
    return TRUE;
  }
  t->impl->dispatch(win, std::move(call));
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  std::string u = uri ? uri : "";
  if (origin_of(u) == kAppOrigin || u.rfind("about:", 0) == 0) return FALSE;
  lg()->debug("Blocked navigation to {}", u);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* t = static_cast<ViewTarget*>(data);
  if (auto w = t->impl->find(t->label); w && w->window) gtk_widget_destroy(w->window);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* t = static_cast<ViewTarget*>(data);
  auto w = t->impl->find(t->label);
  if (!w) return FALSE;
  auto it = w->listening.find(kCloseRequested);
  if (it == w->listening.end() || it->second <= 0) return FALSE;
  // The page decides: it closes the window itself unless it keeps it.
  t->impl->eval_in(w, event_dispatch_script(kCloseRequested, "null"));
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* t = static_cast<ViewTarget*>(data);
  auto it = t->impl->windows.find(t->label);
  if (it == t->impl->windows.end()) return;
  it->second->window = nullptr;
  it->second->view = nullptr;
  t->impl->windows.erase(it);
  lg()->debug("Window '{}' destroyed", t->label);
}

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
  lg()->info("Automation session started");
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

template <typename R, typename F>
R on_window(App* app, const std::string& label, F f) {
  return run_on_main([&]() -> R {
    auto w = app->impl().find(label);
    if (!w || !w->window) return AppError::framework(fmt::format("window not found: {}", label));
    return f(*w);
  });
}

}  // namespace

GdkPixbuf* pixbuf_from_icon(const Icon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pb =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  return pb;
}

// --- App::Impl -------------------------------------------------------------

Status App::Impl::create_window_main(const WindowConfig& cfg) {
  if (cfg.label.empty()) return AppError::framework("a window needs a label");
  if (find(cfg.label)) return AppError::framework(fmt::format("a window labelled '{}' exists already", cfg.label));
  auto win = std::make_shared<Win>();
  win->label = cfg.label;
  win->config = cfg;

  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(w);
  gtk_window_set_title(gw, cfg.title.c_str());
  gtk_window_set_default_size(gw, static_cast<int>(cfg.width), static_cast<int>(cfg.height));
  if (cfg.min_width || cfg.min_height) {
    GdkGeometry g{};
    g.min_width = static_cast<int>(cfg.min_width.value_or(0));
    g.min_height = static_cast<int>(cfg.min_height.value_or(0));
    gtk_window_set_geometry_hints(gw, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  if (!cfg.resizable) {
    gtk_widget_set_size_request(w, static_cast<int>(cfg.width), static_cast<int>(cfg.height));
    gtk_window_set_resizable(gw, FALSE);
  }
  gtk_window_set_decorated(gw, cfg.decorations);
  gtk_window_set_keep_above(gw, cfg.always_on_top);
  gtk_window_set_skip_taskbar_hint(gw, cfg.skip_taskbar);
  gtk_window_set_skip_pager_hint(gw, cfg.skip_taskbar);
  gtk_window_set_focus_on_map(gw, cfg.focus);
  if (cfg.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  if (cfg.x && cfg.y) gtk_window_move(gw, static_cast<int>(*cfg.x), static_cast<int>(*cfg.y));
  if (cfg.transparent) {
    if (GdkVisual* v = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w))) gtk_widget_set_visual(w, v);
    gtk_widget_set_app_paintable(w, TRUE);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string bridge = bridge_script(cfg.label);
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tessaryn", nullptr);
  g_signal_connect_data(ucm, "script-message-with-reply-received::tessaryn", G_CALLBACK(on_script_message),
                        new ViewTarget{this, cfg.label}, free_view_target, GConnectFlags(0));

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            ucm, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  if (cfg.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect_data(view, "close", G_CALLBACK(on_view_close), new ViewTarget{this, cfg.label}, free_view_target,
                        GConnectFlags(0));
  g_signal_connect_data(w, "delete-event", G_CALLBACK(on_delete_event), new ViewTarget{this, cfg.label},
                        free_view_target, GConnectFlags(0));
  g_signal_connect_data(w, "destroy", G_CALLBACK(on_destroy), new ViewTarget{this, cfg.label}, free_view_target,
                        GConnectFlags(0));
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view));
  win->window = w;
  win->view = view;
  windows.emplace(cfg.label, win);

  std::string url = cfg.url;
  while (!url.empty() && url.front() == '/') url.erase(url.begin());
  webkit_web_view_load_uri(view, (std::string(kAppOrigin) + "/" + url).c_str());
  if (cfg.maximized) gtk_window_maximize(gw);
  if (cfg.visible) gtk_widget_show_all(w);
  lg()->debug("Window '{}' created", cfg.label);
  return {};
}

void App::Impl::eval_in(const std::shared_ptr<Win>& win, const std::string& script) {
  if (!win || !win->view) return;
  webkit_web_view_evaluate_javascript(win->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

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
  } catch (const std::exception& e) {
    call.responder.reject(fmt::format("invalid args for command `{}`: {}", cmd, e.what()));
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

Result<int> Builder::run(Context ctx) {
  mark_main_thread();
  route_glib_logs();
  if (!gtk_init_check(nullptr, nullptr))
    return AppError::framework("cannot open the display: an X11 display (DISPLAY) is needed");

  auto impl = std::make_unique<App::Impl>();
  impl->ctx = std::move(ctx);
  impl->automation = automation_;
  impl->plugins = std::move(plugins_);
  impl->handler = std::move(handler_);
  App::Impl* ip = impl.get();
  // The application lives until the process ends; windows and workers keep
  // pointers into it.
  auto* app = new App(std::move(impl));
  ip->app = app;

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
  g_idle_add(start_app, &starter);
  gtk_main();
  if (starter.fatal) return *starter.fatal;
  return ip->exit_code;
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

Status App::create_window(const WindowConfig& config) {
  return run_on_main([&] { return impl_->create_window_main(config); });
}

void App::emit(std::string_view event, const nlohmann::json& payload) {
  std::string script = event_dispatch_script(event, dump_json(payload));
  post_to_main([this, script = std::move(script)] {
    for (const auto& [label, w] : impl_->windows) impl_->eval_in(w, script);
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

// --- WindowHandle ----------------------------------------------------------

Status WindowHandle::show() const {
  return on_window<Status>(app_, label_, [](Win& w) -> Status {
    gtk_widget_show_all(w.window);
    return {};
  });
}
Status WindowHandle::hide() const {
  return on_window<Status>(app_, label_, [](Win& w) -> Status {
    gtk_widget_hide(w.window);
    return {};
  });
}
Status WindowHandle::close() const {
  return on_window<Status>(app_, label_, [](Win& w) -> Status {
    gtk_widget_destroy(w.window);
    return {};
  });
}
Status WindowHandle::set_focus() const {
  return on_window<Status>(app_, label_, [](Win& w) -> Status {
    guint32 ts = GDK_CURRENT_TIME;
    GdkWindow* gdkw = gtk_widget_get_window(w.window);
    if (gdkw && GDK_IS_X11_WINDOW(gdkw)) ts = gdk_x11_get_server_time(gdkw);
    gtk_window_present_with_time(GTK_WINDOW(w.window), ts);
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
    return {};
  });
}
Status WindowHandle::unminimize() const {
  return on_window<Status>(app_, label_, [](Win& w) -> Status {
    gtk_window_deiconify(GTK_WINDOW(w.window));
    return {};
  });
}
Status WindowHandle::maximize() const {
  return on_window<Status>(app_, label_, [](Win& w) -> Status {
    gtk_window_maximize(GTK_WINDOW(w.window));
    return {};
  });
}
Status WindowHandle::unmaximize() const {
  return on_window<Status>(app_, label_, [](Win& w) -> Status {
    gtk_window_unmaximize(GTK_WINDOW(w.window));
    return {};
  });
}
Status WindowHandle::set_size(double width, double height) const {
  if (!(width >= 1 && height >= 1 && width < 100000 && height < 100000))
    return AppError::framework(fmt::format("invalid window size {}x{}", width, height));
  return on_window<Status>(app_, label_, [&](Win& w) -> Status {
    int iw = static_cast<int>(width + 0.5), ih = static_cast<int>(height + 0.5);
    if (!w.config.resizable) gtk_widget_set_size_request(w.window, iw, ih);
    gtk_window_resize(GTK_WINDOW(w.window), iw, ih);
    return {};
  });
}
Status WindowHandle::set_position(double x, double y) const {
  if (!(x > -100000 && x < 100000 && y > -100000 && y < 100000))
    return AppError::framework(fmt::format("invalid window position ({}, {})", x, y));
  return on_window<Status>(app_, label_, [&](Win& w) -> Status {
    gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(x + (x < 0 ? -0.5 : 0.5)),
                    static_cast<int>(y + (y < 0 ? -0.5 : 0.5)));
    return {};
  });
}
Status WindowHandle::set_icon(const Icon& icon) const {
  return on_window<Status>(app_, label_, [&](Win& w) -> Status {
    GdkPixbuf* pb = pixbuf_from_icon(icon);
    if (!pb) return AppError::framework("invalid icon image");
    gtk_window_set_icon(GTK_WINDOW(w.window), pb);
    g_object_unref(pb);
    return {};
  });
}
Result<Point> WindowHandle::outer_position() const {
  return on_window<Result<Point>>(app_, label_, [](Win& w) -> Result<Point> {
    GdkWindow* gdkw = gtk_widget_get_window(w.window);
    if (gdkw) {
      GdkRectangle r{};
      gdk_window_get_frame_extents(gdkw, &r);
      return Point{static_cast<double>(r.x), static_cast<double>(r.y)};
    }
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
    return Point{static_cast<double>(x), static_cast<double>(y)};
  });
}
Result<Size> WindowHandle::outer_size() const {
  return on_window<Result<Size>>(app_, label_, [](Win& w) -> Result<Size> {
    GdkWindow* gdkw = gtk_widget_get_window(w.window);
    if (gdkw) {
      GdkRectangle r{};
      gdk_window_get_frame_extents(gdkw, &r);
      return Size{static_cast<double>(r.width), static_cast<double>(r.height)};
    }
    int cw = 0, ch = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &cw, &ch);
    return Size{static_cast<double>(cw), static_cast<double>(ch)};
  });
}
Result<Point> WindowHandle::inner_position() const {
  return on_window<Result<Point>>(app_, label_, [](Win& w) -> Result<Point> {
    GdkWindow* gdkw = gtk_widget_get_window(w.window);
    int x = 0, y = 0;
    if (gdkw)
      gdk_window_get_origin(gdkw, &x, &y);
    else
      gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
    return Point{static_cast<double>(x), static_cast<double>(y)};
  });
}
Result<Size> WindowHandle::inner_size() const {
  return on_window<Result<Size>>(app_, label_, [](Win& w) -> Result<Size> {
    int cw = 0, ch = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &cw, &ch);
    return Size{static_cast<double>(cw), static_cast<double>(ch)};
  });
}
Result<double> WindowHandle::scale_factor() const {
  return on_window<Result<double>>(app_, label_, [](Win& w) -> Result<double> {
    return static_cast<double>(gtk_widget_get_scale_factor(w.window));
  });
}
Result<bool> WindowHandle::is_visible() const {
  return on_window<Result<bool>>(
      app_, label_, [](Win& w) -> Result<bool> { return static_cast<bool>(gtk_widget_get_visible(w.window)); });
}
Result<bool> WindowHandle::is_maximized() const {
  return on_window<Result<bool>>(app_, label_, [](Win& w) -> Result<bool> {
    return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(w.window)));
  });
}
Result<bool> WindowHandle::is_minimized() const {
  return on_window<Result<bool>>(app_, label_, [](Win& w) -> Result<bool> {
    GdkWindow* gdkw = gtk_widget_get_window(w.window);
    return gdkw && (gdk_window_get_state(gdkw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}
Result<bool> WindowHandle::is_focused() const {
  return on_window<Result<bool>>(app_, label_, [](Win& w) -> Result<bool> {
    return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w.window)));
  });
}
Result<std::string> WindowHandle::title() const {
  return on_window<Result<std::string>>(app_, label_, [](Win& w) -> Result<std::string> {
    const char* t = gtk_window_get_title(GTK_WINDOW(w.window));
    return std::string(t ? t : "");
  });
}
Result<std::string> WindowHandle::url() const {
  return on_window<Result<std::string>>(app_, label_, [](Win& w) -> Result<std::string> {
    const char* u = webkit_web_view_get_uri(w.view);
    return std::string(u ? u : "");
  });
}
void WindowHandle::emit(std::string_view event, const nlohmann::json& payload) const {
  app_->emit_to(label_, event, payload);
}

}  // namespace tessaryn::framework
