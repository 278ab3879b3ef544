// Notification pop-ups: small frameless windows at the bottom right of the
// primary monitor that load the page in its pop-up view. The native side
// cannot hand data to a page that does not exist yet, so each pop-up's
// content waits in a process-wide store under the window's label until the
// page asks for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/records.h"
#include "error/result.h"
#include "framework/app.h"

namespace tessaryn::notifications {

struct NotificationContent {
  std::string title;
  std::string message;
  std::optional<std::string> document_id;
  std::optional<std::vector<RelatedDocument>> related_documents;
};

// {"title","message","documentId"?,"relatedDocuments"?}: absent optionals are left out.
nlohmann::ordered_json to_json(const NotificationContent& c);

// At most this many pop-ups are open at once: a new one closes the oldest.
inline constexpr std::size_t kMaxOpenPopups = 3;
// A pop-up whose page has not asked for its content this long after it was
// made is closed natively; one whose page did is closed that long later
// still, unless its page (which closes it about five seconds after its
// content has shown) did so first.
inline constexpr std::chrono::milliseconds kPopupFallbackClose{10000};

inline constexpr double kPopupWidth = 356;
inline constexpr double kPopupHeight = 120;

// Inserts under the label, replacing an entry stored there before.
void store_notification_content(const std::string& label, NotificationContent content);
// Removes and returns the entry of the label; each entry is handed out once.
std::optional<NotificationContent> take_notification_content(const std::string& label);

// A logical screen rectangle: the monitor's origin and size divided by its scale.
struct Screen {
  double x = 0, y = 0, width = 1920, height = 1080;
};
// Where a pop-up's top-left corner goes on that screen.
framework::Point popup_position(const Screen& screen);

// Opens one pop-up with the content (from any thread), closing the oldest
// when kMaxOpenPopups are open, and closes it natively as kPopupFallbackClose
// says unless it is gone by then. Errors are the framework's;
// nothing stays in the store after a failure.
Status create_notification_window(framework::App& app, NotificationContent content);

// "Processing Screenshot" with "From {}" or "Extracting text...".
Status show_processing_notification(framework::App& app, const std::optional<std::string>& source_app);

// The document title with "{} similar {} found".
Status show_related_notification(framework::App& app, const std::string& document_id, const std::string& document_title,
                                 const std::vector<RelatedDocument>& related);

NotificationContent processing_content(const std::optional<std::string>& source_app);
NotificationContent related_content(const std::string& document_id, const std::string& document_title,
                                    const std::vector<RelatedDocument>& related);

}  // namespace tessaryn::notifications
