#include "notifications/window.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "util/id.h"
#include "util/log.h"

namespace tessaryn::notifications {

namespace {

const log::Logger log_window{"tessaryn_lib::notifications::window"};

struct Store {
  std::shared_mutex mu;
  std::map<std::string, NotificationContent> entries;
};

Store& store() {
  static Store s;
  return s;
}

// The pop-ups open now, oldest first. Their pages close them; these are the
// bounds for pages that never load or never ask for their content.
// Openings go one at a time, from the look at which windows remain to the
// new window's creation, so none is counted out before it exists. The main
// thread never takes this lock, so waiting on it while holding it is safe.
struct OpenPopups {
  std::mutex mu;
  std::deque<std::string> labels;
};

OpenPopups& open_popups() {
  static OpenPopups p;
  return p;
}

// Closes the pop-up, if it is still there, and drops its content.
void close_popup(framework::App& app, const std::string& label) {
  if (auto w = app.get_window(label)) (void)w->close();
  take_notification_content(label);
}

constexpr double kRightGap = 16;
constexpr double kBottomGap = 16 + 60;  // margin plus room for a panel

}  // namespace

nlohmann::ordered_json to_json(const NotificationContent& c) {
  nlohmann::ordered_json j;
  j["title"] = c.title;
  j["message"] = c.message;
  if (c.document_id) j["documentId"] = *c.document_id;
  if (c.related_documents) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& d : *c.related_documents) {
      nlohmann::ordered_json e;
      tessaryn::to_json(e, d);
      a.push_back(std::move(e));
    }
    j["relatedDocuments"] = std::move(a);
  }
  return j;
}

void store_notification_content(const std::string& label, NotificationContent content) {
  std::unique_lock lock(store().mu);
  store().entries.insert_or_assign(label, std::move(content));
}

std::optional<NotificationContent> take_notification_content(const std::string& label) {
  std::unique_lock lock(store().mu);
  auto it = store().entries.find(label);
  if (it == store().entries.end()) return std::nullopt;
  NotificationContent c = std::move(it->second);
  store().entries.erase(it);
  return c;
}

framework::Point popup_position(const Screen& s) {
  return {s.x + s.width - kPopupWidth - kRightGap, s.y + s.height - kPopupHeight - kBottomGap};
}

Status create_notification_window(framework::App& app, NotificationContent content) {
  std::string label = "notification-" + uuid_v4();
  Screen screen;
  auto primary = app.primary_monitor();
  if (!primary.ok()) return primary.error();
  std::optional<framework::Monitor> mon = primary.value();
  if (mon) {
    screen = {mon->x / mon->scale, mon->y / mon->scale, mon->width / mon->scale, mon->height / mon->scale};
    log_window()->debug("Primary monitor: {}x{} physical, scale={}, {}x{} logical", mon->width, mon->height, mon->scale,
                        screen.width, screen.height);
  } else {
    auto all = app.available_monitors();
    if (!all.ok()) return all.error();
    if (!all.value().empty()) {
      const auto& m = all.value().front();
      screen = {m.x / m.scale, m.y / m.scale, m.width / m.scale, m.height / m.scale};
      log_window()->debug("Fallback monitor: {}x{} physical, scale={}, {}x{} logical", m.width, m.height, m.scale,
                          screen.width, screen.height);
    } else {
      log_window()->warn("No monitors found, using default 1920x1080");
    }
  }
  framework::Point pos = popup_position(screen);

  config::WindowConfig cfg;
  cfg.label = label;
  cfg.url = "index.html?notification=true";
  cfg.title = "Tessaryn Notification";
  cfg.width = kPopupWidth;
  cfg.height = kPopupHeight;
  cfg.x = pos.x;
  cfg.y = pos.y;
  cfg.decorations = false;
  cfg.transparent = true;
  cfg.resizable = false;
  cfg.always_on_top = true;
  cfg.skip_taskbar = true;
  cfg.shadow = false;
  cfg.focus = false;
  cfg.visible = true;

  // Beyond the few open at once the oldest makes way. Those that closed
  // themselves are forgotten first.
  std::lock_guard one_at_a_time(open_popups().mu);
  auto& open = open_popups().labels;
  const std::vector<std::string> existing = app.window_labels();
  std::erase_if(open,
                [&](const std::string& l) { return std::find(existing.begin(), existing.end(), l) == existing.end(); });
  while (open.size() >= kMaxOpenPopups) {
    close_popup(app, open.front());
    open.pop_front();
  }

  // In the store before the page can ask for it.
  store_notification_content(label, std::move(content));
  auto st = app.create_window(cfg);
  if (!st.ok()) {
    take_notification_content(label);
    return st;
  }
  open.push_back(label);
  // The page closes its pop-up a few seconds after it has shown. One whose
  // page has not asked for its content by the limit is closed natively; one
  // whose page did (late, on a busy machine) gets its few seconds first.
  app.after(kPopupFallbackClose, [&app, label] {
    if (take_notification_content(label))
      close_popup(app, label);
    else
      app.after(kPopupFallbackClose, [&app, label] { close_popup(app, label); });
  });
  log_window()->info("Created notification window '{}' at ({}, {})", label, pos.x, pos.y);
  return {};
}

NotificationContent processing_content(const std::optional<std::string>& source_app) {
  NotificationContent c;
  c.title = "Processing Screenshot";
  c.message = source_app ? fmt::format("From {}", *source_app) : std::string("Extracting text...");
  return c;
}

NotificationContent related_content(const std::string& document_id, const std::string& document_title,
                                    const std::vector<RelatedDocument>& related) {
  NotificationContent c;
  c.title = document_title;
  c.message = fmt::format("{} similar {} found", related.size(), related.size() == 1 ? "document" : "documents");
  c.document_id = document_id;
  c.related_documents = related;
  return c;
}

Status show_processing_notification(framework::App& app, const std::optional<std::string>& source_app) {
  return create_notification_window(app, processing_content(source_app));
}

Status show_related_notification(framework::App& app, const std::string& document_id, const std::string& document_title,
                                 const std::vector<RelatedDocument>& related) {
  return create_notification_window(app, related_content(document_id, document_title, related));
}

}  // namespace tessaryn::notifications
