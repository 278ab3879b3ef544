#include "ingestion/watch/watch_channel.h"

#include <cerrno>
#include <system_error>

#include "database/records.h"
#include "ingestion/watch/watch_log.h"
#include "util/path_text.h"
#include "util/text.h"

namespace tessaryn::ingestion {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* kind_name(FileChangeEvent::Kind k) {
  switch (k) {
    case FileChangeEvent::Kind::Created:
      return "Created";
    case FileChangeEvent::Kind::Modified:
      return "Modified";
    case FileChangeEvent::Kind::Deleted:
      return "Deleted";
  }
  return "Modified";
}

// The type as log lines write it.
const char* type_name(DocumentType t) {
  switch (t) {
    case DocumentType::Pdf:
      return "Pdf";
    case DocumentType::Text:
      return "Text";
    case DocumentType::Markdown:
      return "Markdown";
    case DocumentType::Video:
      return "Video";
    case DocumentType::Audio:
      return "Audio";
    case DocumentType::Image:
      return "Image";
    case DocumentType::Screenshot:
      return "Screenshot";
    case DocumentType::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

}  // namespace

std::string watch_error_reason(int err) {
  switch (err) {
    case ENOSPC:
      return "inotify watch limit reached (fs.inotify.max_user_watches)";
    case EMFILE:
      return "inotify instance limit reached (fs.inotify.max_user_instances)";
    default:
      return std::system_category().message(err);
  }
}

std::string FileChangeEvent::debug_string() const {
  return std::string(kind_name(kind)) + "(" + quoted_path(path) + ")";
}

std::string WatchNotification::kind_debug() const {
  const char* k = "Other";
  switch (kind) {
    case Kind::Create:
      k = "Create";
      break;
    case Kind::Modify:
      k = "Modify";
      break;
    case Kind::Remove:
      k = "Remove";
      break;
    case Kind::Other:
      break;
  }
  const char* d = "Any";
  switch (detail) {
    case Detail::Any:
      break;
    case Detail::File:
      d = "File";
      break;
    case Detail::Folder:
      d = "Folder";
      break;
    case Detail::Content:
      d = "Data(Content)";
      break;
    case Detail::Metadata:
      d = "Metadata";
      break;
    case Detail::Name:
      d = "Name";
      break;
  }
  return std::string(k) + "(" + d + ")";
}

// --- channel ------------------------------------------------------------------

namespace detail {

void WatchLink::set_roots(std::vector<fs::path> roots) {
  std::lock_guard lock(mu_);
  roots_ = std::move(roots);
}

bool WatchLink::request_rescan() {
  bool fresh;
  {
    std::lock_guard lock(mu_);
    fresh = !rescan_;
    rescan_ = true;
  }
  if (fresh) wake();
  return fresh;
}

void WatchLink::folder_gone(fs::path folder) {
  {
    std::lock_guard lock(mu_);
    gone_.push_back(std::move(folder));
  }
  wake();
}

void WatchLink::root_lost(fs::path folder) {
  {
    std::lock_guard lock(mu_);
    lost_.push_back(std::move(folder));
  }
  wake();
}

WatchResync WatchLink::take() {
  std::lock_guard lock(mu_);
  WatchResync r;
  r.rescan = rescan_;
  if (rescan_) r.roots = roots_;
  r.gone_folders = std::move(gone_);
  r.lost_roots = std::move(lost_);
  rescan_ = false;
  gone_.clear();
  lost_.clear();
  return r;
}

void WatchLink::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mu_);
  waker_ = std::move(waker);
}

void WatchLink::wake() {
  std::function<void()> w;
  {
    std::lock_guard lock(mu_);
    w = waker_;
  }
  if (w) w();
}

}  // namespace detail

EventSender::EventSender(runtime::Sender<detail::QueuedEvent> tx, std::shared_ptr<detail::WatchLink> link)
    : tx_(std::move(tx)), link_(std::move(link)) {}

EventSender::Outcome EventSender::send(FileChangeEvent event) {
  const std::uint64_t received = link_->received.load(std::memory_order_acquire);
  std::string key = event.path.native();
  auto it = last_.find(key);
  if (it != last_.end() && it->second.seq > received) {
    // Created and Modified mean the same to the processor: restart the wait.
    const bool waiting_change = it->second.kind != FileChangeEvent::Kind::Deleted;
    const bool is_change = event.kind != FileChangeEvent::Kind::Deleted;
    if (waiting_change == is_change) return Outcome::Coalesced;
  }
  const std::uint64_t seq = next_seq_++;
  const FileChangeEvent::Kind kind = event.kind;
  if (auto err = tx_.try_send(detail::QueuedEvent{std::move(event), seq})) {
    return *err == runtime::SendError::Full ? Outcome::Full : Outcome::Closed;
  }
  last_[std::move(key)] = Last{seq, kind};
  if (last_.size() > 4096) {
    for (auto i = last_.begin(); i != last_.end();) i = i->second.seq <= received ? last_.erase(i) : std::next(i);
  }
  return Outcome::Sent;
}

WatchReceiver::WatchReceiver(runtime::Receiver<detail::QueuedEvent> rx, std::shared_ptr<detail::WatchLink> link)
    : rx_(std::move(rx)), link_(std::move(link)) {}

std::optional<FileChangeEvent> WatchReceiver::take(std::optional<detail::QueuedEvent> q) {
  if (!q) return std::nullopt;
  link_->received.store(q->seq, std::memory_order_release);
  return std::move(q->event);
}

std::optional<FileChangeEvent> WatchReceiver::recv() { return take(rx_.recv()); }

runtime::RecvStatus WatchReceiver::recv_for(Clock::duration timeout, FileChangeEvent& out) {
  detail::QueuedEvent q;
  auto status = rx_.recv_for(timeout, q);
  if (status == runtime::RecvStatus::Ok) out = *take(std::move(q));
  return status;
}

std::optional<FileChangeEvent> WatchReceiver::try_recv() { return take(rx_.try_recv()); }

WatchResync WatchReceiver::take_resync() { return link_->take(); }

void WatchReceiver::set_waker(std::function<void()> waker) { link_->set_waker(std::move(waker)); }

std::pair<EventSender, WatchReceiver> make_watch_channel(std::size_t capacity) {
  auto [tx, rx] = runtime::channel<detail::QueuedEvent>(capacity);
  auto link = std::make_shared<detail::WatchLink>();
  return {EventSender(std::move(tx), link), WatchReceiver(std::move(rx), link)};
}

// --- the callback -------------------------------------------------------------

void on_watch_event(EventSender& sender, const WatchNotification& n) {
  if (n.error) {
    watcher_log()->error("Watch error: {}", *n.error);
    return;
  }
  watcher_log()->debug("File event: {}", n.kind_debug());
  for (const auto& path : n.paths) {
    const std::string ext = extension_text(path);
    const DocumentType type = document_type_from_extension(ext);
    watcher_log()->debug("File: {}, ext: {}, type: {}", quoted_path(path), ext, type_name(type));
    if (type == DocumentType::Unknown) {
      watcher_log()->debug("Skipping unknown file type: {}", quoted_path(path));
      continue;
    }
    FileChangeEvent ev{FileChangeEvent::Kind::Created, path};
    switch (n.kind) {
      case WatchNotification::Kind::Create:
        ev.kind = FileChangeEvent::Kind::Created;
        watcher_log()->info("File created: {}", quoted_path(path));
        break;
      case WatchNotification::Kind::Modify:
        ev.kind = FileChangeEvent::Kind::Modified;
        watcher_log()->info("File modified: {}", quoted_path(path));
        break;
      case WatchNotification::Kind::Remove:
        ev.kind = FileChangeEvent::Kind::Deleted;
        watcher_log()->info("File removed: {}", quoted_path(path));
        break;
      case WatchNotification::Kind::Other:
        continue;
    }
    const std::string debug = ev.debug_string();
    switch (sender.send(std::move(ev))) {
      case EventSender::Outcome::Sent:
        watcher_log()->debug("Event sent to processor");
        break;
      case EventSender::Outcome::Coalesced:
        watcher_log()->debug("Event joined one still waiting: {}", debug);
        break;
      case EventSender::Outcome::Full:
        watcher_log()->error("Watcher event queue full, dropping event: {}. Consider increasing channel capacity.",
                             debug);
        if (sender.link().request_rescan())
          watcher_log()->warn("Events were dropped: the watched folders will be rescanned");
        break;
      case EventSender::Outcome::Closed:
        watcher_log()->error("Watcher event channel closed unexpectedly");
        break;
    }
  }
}

}  // namespace tessaryn::ingestion
