// The framework's own page commands: the window, event and app groups.
#include <fmt/format.h>

#include <cctype>

#include "framework/app_internal.h"
#include "framework/call_args.h"
#include "util/log.h"

namespace tessaryn::framework {

namespace {

nlohmann::json point_json(const Point& p) { return {{"x", p.x}, {"y", p.y}}; }
nlohmann::json size_json(const Size& s) { return {{"width", s.width}, {"height", s.height}}; }
nlohmann::json monitor_json(const Monitor& m) {
  return {{"name", m.name},
          {"position", {{"x", m.x}, {"y", m.y}}},
          {"size", {{"width", m.width}, {"height", m.height}}},
          {"scaleFactor", m.scale}};
}

template <typename T, typename F>
void answer(const Responder& r, const Result<T>& v, F to_json) {
  if (v.ok())
    r.resolve(to_json(v.value()));
  else
    r.reject(v.error().to_string());
}

bool valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_' && c != '.') return false;
  return true;
}

bool configured_window(App& app, std::string_view label) {
  for (const auto& w : app.context().windows)
    if (w.label == label) return true;
  return false;
}

bool window_command(App& app, std::string_view cmd, Invocation& call) {
  const auto& r = call.responder;
  std::string label = optional_text(call.args, cmd, "label", "label", call.window_label);
  if (cmd == "primary_monitor") {
    answer(r, app.primary_monitor(),
           [](const std::optional<Monitor>& m) { return m ? monitor_json(*m) : nlohmann::json(nullptr); });
    return true;
  }
  if (cmd == "available_monitors") {
    answer(r, app.available_monitors(), [](const std::vector<Monitor>& ms) {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& m : ms) a.push_back(monitor_json(m));
      return a;
    });
    return true;
  }
  static const std::vector<std::string_view> known = {
      "hide",       "show",         "close",          "set_focus",  "unminimize",     "maximize",   "unmaximize",
      "set_size",   "set_position", "outer_position", "outer_size", "inner_position", "inner_size", "scale_factor",
      "is_visible", "is_maximized", "is_minimized",   "is_focused", "title"};
  if (std::find(known.begin(), known.end(), cmd) == known.end()) return false;
  // Windows opened while running (the pop-ups) act on themselves alone; only
  // a window of the configuration may name another.
  if (label != call.window_label && !configured_window(app, call.window_label)) {
    r.reject(command_not_allowed(fmt::format("plugin:window|{}", cmd)));
    return true;
  }
  if (!app.impl().find(label)) {
    r.reject(AppError::framework(fmt::format("window not found: {}", label)).to_string());
    return true;
  }
  WindowHandle w(&app, label);
  if (cmd == "hide")
    r.answer(w.hide());
  else if (cmd == "show")
    r.answer(w.show());
  else if (cmd == "close")
    // A window that must stay (the main one) is hidden, as on Alt+F4; only
    // the program's own exit ends it.
    r.answer(app.impl().hide_on_close.contains(label) ? w.hide() : w.close());
  else if (cmd == "set_focus")
    r.answer(w.set_focus());
  else if (cmd == "unminimize")
    r.answer(w.unminimize());
  else if (cmd == "maximize")
    r.answer(w.maximize());
  else if (cmd == "unmaximize")
    r.answer(w.unmaximize());
  else if (cmd == "set_size") {
    double width = number_field(call.args, cmd, "value", "width"),
           height = number_field(call.args, cmd, "value", "height");
    r.answer(w.set_size(width, height));
  } else if (cmd == "set_position") {
    double x = number_field(call.args, cmd, "value", "x"), y = number_field(call.args, cmd, "value", "y");
    r.answer(w.set_position(x, y));
  } else if (cmd == "outer_position")
    answer(r, w.outer_position(), point_json);
  else if (cmd == "outer_size")
    answer(r, w.outer_size(), size_json);
  else if (cmd == "inner_position")
    answer(r, w.inner_position(), point_json);
  else if (cmd == "inner_size")
    answer(r, w.inner_size(), size_json);
  else if (cmd == "scale_factor")
    answer(r, w.scale_factor(), [](double s) { return nlohmann::json(s); });
  else if (cmd == "is_visible")
    answer(r, w.is_visible(), [](bool b) { return nlohmann::json(b); });
  else if (cmd == "is_maximized")
    answer(r, w.is_maximized(), [](bool b) { return nlohmann::json(b); });
  else if (cmd == "is_minimized")
    answer(r, w.is_minimized(), [](bool b) { return nlohmann::json(b); });
  else if (cmd == "is_focused")
    answer(r, w.is_focused(), [](bool b) { return nlohmann::json(b); });
  else if (cmd == "title")
    answer(r, w.title(), [](const std::string& t) { return nlohmann::json(t); });
  return true;
}

bool event_command(App& app, std::string_view cmd, Invocation& call) {
  const auto& r = call.responder;
  if (cmd == "listen" || cmd == "unlisten") {
    std::string event = text_arg(call.args, cmd, "event");
    if (!valid_event_name(event)) {
      r.reject(AppError::framework(fmt::format("invalid event name: {}", event)).to_string());
      return true;
    }
    auto w = app.impl().find(call.window_label);
    if (w) {
      int& n = w->listening[event];
      n = cmd == "listen" ? n + 1 : std::max(0, n - 1);
    }
    nlohmann::json id = nullptr;
    if (cmd == "listen") {
      auto h = call.args.find("handler");
      id = h != call.args.end() ? *h : nlohmann::json(nullptr);
    }
    r.resolve(id);
    return true;
  }
  if (cmd == "emit" || cmd == "emit_to") {
    std::string event = text_arg(call.args, cmd, "event");
    if (!valid_event_name(event)) {
      r.reject(AppError::framework(fmt::format("invalid event name: {}", event)).to_string());
      return true;
    }
    nlohmann::json payload = call.args.value("payload", nlohmann::json(nullptr));
    if (cmd == "emit") {
      app.emit(event, payload);
    } else {
      std::string target = text_arg(call.args, cmd, "target");
      if (!app.impl().find(target)) {
        r.reject(AppError::framework(fmt::format("window not found: {}", target)).to_string());
        return true;
      }
      app.emit_to(target, event, payload);
    }
    r.resolve(nullptr);
    return true;
  }
  return false;
}

bool app_command(App& app, std::string_view cmd, Invocation& call) {
  const auto& ctx = app.context();
  if (cmd == "name")
    call.responder.resolve(ctx.product_name);
  else if (cmd == "version")
    call.responder.resolve(ctx.version);
  else if (cmd == "identifier")
    call.responder.resolve(ctx.identifier);
  else if (cmd == "framework_version")
    call.responder.resolve("1.0.0");
  else
    return false;
  return true;
}

}  // namespace

bool handle_core_command(App& app, std::string_view group, std::string_view command, Invocation& call) {
  if (group == "window") return window_command(app, command, call);
  if (group == "event") return event_command(app, command, call);
  if (group == "app") return app_command(app, command, call);
  return false;
}

}  // namespace tessaryn::framework
