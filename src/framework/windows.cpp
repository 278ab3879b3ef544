// Windows: a GtkWindow holding a WebKitWebView per label, the page's calls
// arriving on it, and the window operations.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/app_internal.h"
#include "framework/bridge.h"
#include "framework/main_thread.h"
#include "framework/serving.h"
#include "framework/x11.h"
#include "runtime/runtime.h"
#include "util/log.h"

namespace tessaryn::framework {

namespace {

const log::Logger log_windows{"framework"};

constexpr const char* kCloseRequested = "tessaryn://close-requested";

struct ViewTarget {
  App::Impl* impl;
  std::string label;
};

void free_view_target(gpointer data, GClosure*) { delete static_cast<ViewTarget*>(data); }

// Hidden windows come back in the maximised state they had (on_map_event).
void hide_window(Win& w) {
  if (gtk_widget_get_visible(w.window)) w.maximised_when_hidden = gtk_window_is_maximized(GTK_WINDOW(w.window));
  gtk_widget_hide(w.window);
}

// Messages up to this size are parsed on the main thread as they come, in
// order; larger ones on a worker, so that calls behind them need not wait.
constexpr std::size_t kParseInPlaceBytes = 64 * 1024;

// Length of a page string in UTF-16 units, read without converting it.
double js_string_length(JSCContext* js, JSCValue* value) {
  JSCValue* fn = jsc_context_evaluate(js, "(function (s) { return s.length; })", -1);
  JSCValue* n = fn ? jsc_value_function_call(fn, JSC_TYPE_VALUE, value, G_TYPE_NONE) : nullptr;
  double len = n && jsc_value_is_number(n) ? jsc_value_to_double(n) : 0;
  if (n) g_object_unref(n);
  if (fn) g_object_unref(fn);
  return len;
}

// Main thread: the permission check and the dispatch of a parsed message.
void admit_and_dispatch(App::Impl* impl, const std::string& label, const std::string& uri, Result<IpcMessage> msg,
                        const Responder::Deliver& deliver) {
  auto win = impl->find(label);
  if (!win || !win->view) {
    Responder("", deliver).reject("Framework error: the calling window is gone");
    return;
  }
  if (!msg.ok()) {
    Responder("", deliver).reject(msg.error().to_string());
    return;
  }
  Invocation call;
  call.command = msg.value().command;
  call.args = std::move(msg.value().args);
  call.window_label = win->label;
  call.responder = Responder(call.command, deliver);
  bool from_app = origin_of(uri) == kAppOrigin;
  if (impl->ctx.check_command) {
    if (auto refused = impl->ctx.check_command(call.command, call.window_label, from_app)) {
      if (!from_app) log_windows()->warn("Refused command {} from {}", call.command, uri);
      call.responder.reject(*refused);
      return;
    }
  } else if (!from_app || call.command.rfind("plugin:", 0) == 0) {
    call.responder.reject(command_not_allowed(call.command));
    return;
  }
  impl->dispatch(win, std::move(call));
}

// The largest answer the page is sent. Under automation a test may lower it
// (TESSARYN_MAX_ANSWER_MIB) to reach it without building hundreds of MiB.
std::size_t answer_limit(const App::Impl& impl) {
  static const std::size_t lowered = [] {
    const char* v = std::getenv("TESSARYN_MAX_ANSWER_MIB");
    std::size_t mib = 0;
    if (v) std::from_chars(v, v + std::strlen(v), mib);
    return mib;
  }();
  return impl.automation && lowered > 0 ? std::min(lowered << 20, kMaxAnswerBytes) : kMaxAnswerBytes;
}

// The answer's text is made on the answering thread, then handed to the
// reply on the main thread.
Responder::Deliver reply_deliverer(WebKitScriptMessageReply* reply, std::size_t limit, App::Impl* impl,
                                   std::string label) {
  webkit_script_message_reply_ref(reply);
  return [reply, limit, impl, label = std::move(label)](bool ok, nlohmann::ordered_json v) {
    auto answer = answer_text(ok, std::move(v), limit);
    if (!answer) {
      log_windows()->warn("Refused an answer larger than {} MiB", limit >> 20);
      answer = answer_text(false, answer_too_large(limit).to_string(), limit);
    }
    // Sent as the text of a refused reply, which the web view carries as
    // plain text. A reply value would be serialised in the script context
    // the web view keeps for replies, which it replaces after some idle
    // seconds: made in the message's context, the value would by then
    // belong to another engine instance.
    post_to_main([reply, impl, label, text = std::move(*answer)] {
      // Events sent before the answer reach the page before it, as they
      // did when each went on its own.
      impl->flush(impl->find(label));
      webkit_script_message_reply_return_error_message(reply, text.c_str());
      webkit_script_message_reply_unref(reply);
    });
  };
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* t = static_cast<ViewTarget*>(data);
  auto win = t->impl->find(t->label);
  JSCContext* js = jsc_value_get_context(value);
  Responder::Deliver deliver = reply_deliverer(reply, answer_limit(*t->impl), t->impl, t->label);
  if (!win || !win->view) {
    Responder("", deliver).reject("Framework error: the calling window is gone");
    return TRUE;
  }
  // The page's origin when the message came, not when it is dispatched.
  const char* view_uri = webkit_web_view_get_uri(win->view);
  std::string uri = view_uri ? view_uri : "";
  std::string text;
  if (jsc_value_is_string(value)) {
    // Every UTF-16 unit is at least one byte of UTF-8: an oversized text is
    // refused before it is copied.
    if (js_string_length(js, value) > static_cast<double>(kMaxIpcMessageBytes)) {
      Responder("", deliver).reject(message_too_large().to_string());
      return TRUE;
    }
    gchar* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  if (text.size() <= kParseInPlaceBytes) {
    admit_and_dispatch(t->impl, t->label, uri, parse_ipc_message(text), deliver);
    return TRUE;
  }
  runtime::spawn([impl = t->impl, label = t->label, uri = std::move(uri), text = std::move(text), deliver] {
    auto msg = std::make_shared<Result<IpcMessage>>(parse_ipc_message(text));
    post_to_main([impl, label, uri, msg, deliver] { admit_and_dispatch(impl, label, uri, std::move(*msg), deliver); });
  });
  return TRUE;
}

std::string_view without_fragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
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
  bool allowed = origin_of(u) == kAppOrigin || u.rfind("about:", 0) == 0;
  // The interface is one page: following a link or sending a form would
  // replace it and leave the window without its interface. Its own loads,
  // reloads and jumps to an anchor of the page go on.
  switch (webkit_navigation_action_get_navigation_type(action)) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: {
      const char* current = webkit_web_view_get_uri(view);
      bool jump = current && u.find('#') != std::string::npos && without_fragment(current) == without_fragment(u);
      if (!jump) allowed = false;
      break;
    }
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      allowed = false;
      break;
    default:
      break;
  }
  if (allowed) return FALSE;
  log_windows()->debug("Blocked navigation to {}", u);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The page's window.close(): a window that must stay is hidden instead.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* t = static_cast<ViewTarget*>(data);
  auto w = t->impl->find(t->label);
  if (!w || !w->window) return;
  if (t->impl->hide_on_close.contains(t->label))
    hide_window(*w);
  else
    gtk_widget_destroy(w->window);
}

// Shown again after a hide. A window manager still taking the hidden window
// down drops the maximised state it is mapped with, so it is asked for once
// more of the window now managed.
gboolean on_map_event(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* t = static_cast<ViewTarget*>(data);
  auto w = t->impl->find(t->label);
  if (w && w->maximised_when_hidden) {
    w->maximised_when_hidden = false;
    gtk_window_maximize(GTK_WINDOW(widget));
  }
  return FALSE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* t = static_cast<ViewTarget*>(data);
  auto w = t->impl->find(t->label);
  if (!w) return FALSE;
  auto it = w->listening.find(kCloseRequested);
  if (it == w->listening.end() || it->second <= 0) {
    // No page takes the request: a window that must stay is hidden, others close.
    if (!t->impl->hide_on_close.contains(t->label)) return FALSE;
    hide_window(*w);
    return TRUE;
  }
  // The page decides: it closes the window itself unless it keeps it.
  t->impl->eval_now(w, event_dispatch_script(kCloseRequested, "null"));
  return TRUE;
}

// A new page starts with no listeners of its own; counts of the page before
// would make a close request wait for a listener that is gone.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* t = static_cast<ViewTarget*>(data);
  // What was queued for the page before is dropped with it.
  if (auto w = t->impl->find(t->label)) {
    w->listening.clear();
    w->pending.clear();
  }
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* t = static_cast<ViewTarget*>(data);
  auto it = t->impl->windows.find(t->label);
  if (it == t->impl->windows.end()) return;
  it->second->window = nullptr;
  it->second->view = nullptr;
  t->impl->windows.erase(it);
  log_windows()->debug("Window '{}' destroyed", t->label);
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

GdkPixbuf* pixbuf_from_icon(const config::Icon& icon) {
  constexpr std::uint32_t kMaxSide = 1u << 14;  // keeps width * 4 within an int
  if (icon.width == 0 || icon.height == 0 || icon.width > kMaxSide || icon.height > kMaxSide ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
    return nullptr;
  const int width = static_cast<int>(icon.width), height = static_cast<int>(icon.height);
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
  g_bytes_unref(bytes);
  return pb;
}

// --- App::Impl -------------------------------------------------------------

Status App::Impl::create_window_main(const config::WindowConfig& cfg) {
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
  // A screen without a compositor cannot blend a transparent window: its
  // clear pixels show black until the page paints, and around what it
  // paints. There the window keeps the ordinary visual and stays hidden
  // until its page shows it, once drawn.
  const bool blended = cfg.transparent && gdk_screen_is_composited(gtk_widget_get_screen(w));
  if (blended) {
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

  // Windows opened while running share the web process of the first window
  // of the configuration instead of starting one each.
  WebKitWebView* related = nullptr;
  for (const auto& c : ctx.windows)
    if (auto first = find(c.label); first && first->view) {
      related = first->view;
      break;
    }
  auto* view =
      related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", ucm,
                                             "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr))
              : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                             ucm, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  configure_view_settings(view);
  if (blended) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect_data(view, "close", G_CALLBACK(on_view_close), new ViewTarget{this, cfg.label}, free_view_target,
                        GConnectFlags(0));
  g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), new ViewTarget{this, cfg.label},
                        free_view_target, GConnectFlags(0));
  g_signal_connect_data(w, "delete-event", G_CALLBACK(on_delete_event), new ViewTarget{this, cfg.label},
                        free_view_target, GConnectFlags(0));
  g_signal_connect_data(w, "map-event", G_CALLBACK(on_map_event), new ViewTarget{this, cfg.label}, free_view_target,
                        GConnectFlags(0));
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
  if (cfg.visible && (blended || !cfg.transparent)) gtk_widget_show_all(w);
  log_windows()->debug("Window '{}' created", cfg.label);
  return {};
}

namespace {
// Long enough to gather a burst of events into one run, short enough that a
// person sees no lag.
constexpr guint kBatchDelayMs = 32;
}  // namespace

void App::Impl::eval_in(const std::shared_ptr<Win>& win, const std::string& script) {
  if (!win || !win->view) return;
  win->pending += script;
  win->pending += '\n';
  if (win->flush_due) return;
  win->flush_due = true;
  struct Due {
    App::Impl* impl;
    std::weak_ptr<Win> win;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kBatchDelayMs,
      [](gpointer data) -> gboolean {
        auto* due = static_cast<Due*>(data);
        if (auto w = due->win.lock()) {
          w->flush_due = false;
          due->impl->flush(w);
        }
        return G_SOURCE_REMOVE;
      },
      new Due{this, win}, [](gpointer data) { delete static_cast<Due*>(data); });
}

void App::Impl::eval_now(const std::shared_ptr<Win>& win, const std::string& script) {
  eval_in(win, script);
  flush(win);
}

void App::Impl::flush(const std::shared_ptr<Win>& win) {
  if (!win || win->pending.empty()) return;
  std::string script = std::move(win->pending);
  win->pending.clear();
  if (!win->view) return;
  webkit_web_view_evaluate_javascript(win->view, script.c_str(), script.size(), nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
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
    hide_window(w);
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
    w.maximised_when_hidden = false;
    gtk_window_maximize(GTK_WINDOW(w.window));
    return {};
  });
}
Status WindowHandle::unmaximize() const {
  return on_window<Status>(app_, label_, [](Win& w) -> Status {
    w.maximised_when_hidden = false;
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
namespace {

// X11 takes a window's icons as one property of width * height + 2 values
// per image, and GDK silently drops an image of 512 x 512 or more. The window
// gets the image at 256 at most, with smaller ones for panels and switchers.
constexpr int kLargestIcon = 256;
constexpr int kSmallerIcons[] = {128, 64, 48, 32, 16};

GdkPixbuf* fit_icon(GdkPixbuf* pb, int side) {
  int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  if (std::max(w, h) <= side) return GDK_PIXBUF(g_object_ref(pb));
  double f = static_cast<double>(side) / std::max(w, h);
  return gdk_pixbuf_scale_simple(pb, std::max(1, static_cast<int>(w * f + 0.5)),
                                 std::max(1, static_cast<int>(h * f + 0.5)), GDK_INTERP_HYPER);
}

}  // namespace

Result<Size> WindowHandle::set_icon(const config::Icon& icon) const {
  return on_window<Result<Size>>(app_, label_, [&](Win& w) -> Result<Size> {
    GdkPixbuf* pb = pixbuf_from_icon(icon);
    if (!pb) return AppError::framework("invalid icon image");
    GdkPixbuf* largest = fit_icon(pb, kLargestIcon);
    int side = std::max(gdk_pixbuf_get_width(largest), gdk_pixbuf_get_height(largest));
    GList* list = g_list_append(nullptr, largest);
    for (int smaller : kSmallerIcons)
      if (smaller < side) list = g_list_append(list, fit_icon(pb, smaller));
    g_object_unref(pb);
    gtk_window_set_icon_list(GTK_WINDOW(w.window), list);
    Size applied{static_cast<double>(gdk_pixbuf_get_width(largest)),
                 static_cast<double>(gdk_pixbuf_get_height(largest))};
    g_list_free_full(list, g_object_unref);
    return applied;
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
