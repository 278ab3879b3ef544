#include "ingestion/watch/file_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "database/records.h"
#include "ingestion/watch/path_text.h"
#include "ingestion/watch/tree_walk.h"
#include "util/log.h"
#include "util/text.h"

namespace tessaryn::ingestion {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const log::Logger lg{"tessaryn_lib::ingestion::watcher"};

// An unpaired IN_MOVED_FROM waits this long for its IN_MOVED_TO. The kernel
// queues the two back to back, so only a read that splits them needs it.
constexpr auto kMovePairWait = std::chrono::milliseconds(50);

constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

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

// "/a/docs/" and "/a/docs" are one tree; relative texts are taken from the
// working directory. Links are not resolved: the events keep the user's path.
std::string watch_key(const fs::path& folder) {
  std::error_code ec;
  fs::path abs = fs::absolute(folder, ec);
  if (ec) abs = folder;
  std::string key = abs.lexically_normal().native();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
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

AppError watcher_error(const std::string& text) { return AppError::other("File watcher error: " + text); }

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

WatchResync WatchLink::take() {
  std::lock_guard lock(mu_);
  WatchResync r;
  r.rescan = rescan_;
  if (rescan_) r.roots = roots_;
  r.gone_folders = std::move(gone_);
  rescan_ = false;
  gone_.clear();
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
    lg()->error("Watch error: {}", *n.error);
    return;
  }
  lg()->debug("File event: {}", n.kind_debug());
  for (const auto& path : n.paths) {
    std::string ext = path.extension().native();
    if (!ext.empty()) ext.erase(0, 1);
    if (!utf8::is_valid(ext)) ext.clear();
    const DocumentType type = document_type_from_extension(ext);
    lg()->debug("File: {}, ext: {}, type: {}", quoted_path(path), ext, type_name(type));
    if (type == DocumentType::Unknown) {
      lg()->debug("Skipping unknown file type: {}", quoted_path(path));
      continue;
    }
    FileChangeEvent ev{FileChangeEvent::Kind::Created, path};
    switch (n.kind) {
      case WatchNotification::Kind::Create:
        ev.kind = FileChangeEvent::Kind::Created;
        lg()->info("File created: {}", quoted_path(path));
        break;
      case WatchNotification::Kind::Modify:
        ev.kind = FileChangeEvent::Kind::Modified;
        lg()->info("File modified: {}", quoted_path(path));
        break;
      case WatchNotification::Kind::Remove:
        ev.kind = FileChangeEvent::Kind::Deleted;
        lg()->info("File removed: {}", quoted_path(path));
        break;
      case WatchNotification::Kind::Other:
        continue;
    }
    const std::string debug = ev.debug_string();
    switch (sender.send(std::move(ev))) {
      case EventSender::Outcome::Sent:
        lg()->debug("Event sent to processor");
        break;
      case EventSender::Outcome::Coalesced:
        lg()->debug("Event joined one still waiting: {}", debug);
        break;
      case EventSender::Outcome::Full:
        lg()->error("Watcher event queue full, dropping event: {}. Consider increasing channel capacity.", debug);
        if (sender.link().request_rescan()) lg()->warn("Events were dropped: the watched folders will be rescanned");
        break;
      case EventSender::Outcome::Closed:
        lg()->error("Watcher event channel closed unexpectedly");
        break;
    }
  }
}

// --- inotify ------------------------------------------------------------------

struct FileWatcher::Impl {
  struct Dir {
    fs::path path;
    int parent = -1;
    std::map<std::string, int> children;  // name -> wd
    std::set<std::string> roots;          // keys of the trees it belongs to
  };
  struct Root {
    std::set<std::string> names;  // the exact texts watched
    int wd = -1;                  // -1 once the folder itself is gone
  };
  struct HeldMove {
    std::uint32_t cookie = 0;
    int wd = -1;
    std::string name;
    bool is_dir = false;
    fs::path path;
    Clock::time_point deadline;
  };

  int ifd = -1;
  int wake_fd = -1;
  runtime::Sender<detail::QueuedEvent> own_sender;  // the watcher's own handle
  std::shared_ptr<detail::WatchLink> link;
  std::thread thread;

  mutable std::mutex mu;
  std::unordered_map<int, Dir> dirs;
  std::map<std::string, Root> roots;
  std::optional<HeldMove> held;

  ~Impl() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
      thread.join();
    }
    if (ifd >= 0) ::close(ifd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void publish_roots() {
    std::vector<fs::path> r;
    for (const auto& [key, root] : roots) r.emplace_back(key);
    link->set_roots(std::move(r));
  }

  void notify(EventSender& tx, WatchNotification::Kind kind, WatchNotification::Detail detail,
              std::vector<fs::path> paths) {
    if (paths.empty()) return;
    WatchNotification n;
    n.kind = kind;
    n.detail = detail;
    n.paths = std::move(paths);
    on_watch_event(tx, n);
  }

  // Watches `start` and the folders below it for the trees `tree_roots`.
  // Returns the watch of `start`, or minus the errno when it cannot be
  // watched. With `files`, the entries that are not folders are collected (a
  // folder that appeared: its files were made before its watch was in place).
  int add_tree(const fs::path& start, int parent, const std::set<std::string>& tree_roots, bool follow_start,
               std::vector<fs::path>* files) {
    std::unordered_map<std::string, int> wd_of;
    int start_wd = 0;
    TreeWalker w;
    w.enter_dir = [&](const fs::path& dir) {
      const bool is_start = dir == start;
      std::uint32_t mask = kMask;
      if (!(is_start && follow_start)) mask |= IN_DONT_FOLLOW;
      const int wd = ::inotify_add_watch(ifd, dir.c_str(), mask);
      if (wd < 0) {
        const int err = errno;
        if (is_start) {
          start_wd = -err;
        } else if (err != ENOENT && err != ENOTDIR) {
          lg()->warn("Could not watch folder {}: {}", quoted_path(dir), watch_error_reason(err));
        }
        return false;
      }
      int parent_wd = parent;
      if (!is_start) {
        auto p = wd_of.find(dir.parent_path().native());
        parent_wd = p == wd_of.end() ? -1 : p->second;
      }
      if (is_start) start_wd = wd;
      auto [it, fresh] = dirs.try_emplace(wd);
      Dir& d = it->second;
      if (fresh) {
        d.path = dir;
        d.parent = parent_wd;
      }
      d.roots.insert(tree_roots.begin(), tree_roots.end());
      if (parent_wd >= 0 && parent_wd != wd) {
        auto p = dirs.find(parent_wd);
        if (p != dirs.end()) p->second.children[dir.filename().native()] = wd;
      }
      wd_of[dir.native()] = wd;
      return true;
    };
    if (files) {
      w.on_file = [&](const fs::path& f, bool) { files->push_back(f); };
    }
    w.on_error = [](const fs::path& dir, int err) {
      lg()->warn("Could not watch folder {}: {}", quoted_path(dir), watch_error_reason(err));
    };
    walk_tree(start, w);
    return start_wd;
  }

  // Takes one tree's claim off every folder; the folders no tree claims any
  // more lose their watches.
  void release_root(const std::string& key) {
    std::vector<int> unused;
    for (auto& [wd, dir] : dirs) {
      dir.roots.erase(key);
      if (dir.roots.empty()) unused.push_back(wd);
    }
    for (int wd : unused) {
      ::inotify_rm_watch(ifd, wd);
      forget(wd);
    }
  }

  void unlink_from_parent(const Dir& d, int wd) {
    auto p = dirs.find(d.parent);
    if (p == dirs.end()) return;
    auto& children = p->second.children;
    for (auto c = children.begin(); c != children.end(); ++c) {
      if (c->second == wd) {
        children.erase(c);
        return;
      }
    }
  }

  // Drops a folder and everything below it from the watches.
  void drop_subtree(int wd) {
    auto it = dirs.find(wd);
    if (it == dirs.end()) return;
    unlink_from_parent(it->second, wd);
    std::vector<int> stack{wd};
    while (!stack.empty()) {
      const int w = stack.back();
      stack.pop_back();
      auto d = dirs.find(w);
      if (d == dirs.end()) continue;
      for (const auto& [name, child] : d->second.children) stack.push_back(child);
      ::inotify_rm_watch(ifd, w);
      dirs.erase(d);
    }
    for (auto& [key, root] : roots) {
      if (root.wd >= 0 && !dirs.count(root.wd)) root.wd = -1;
    }
  }

  // IN_IGNORED: the kernel dropped the watch (folder deleted, unmounted).
  void forget(int wd) {
    auto it = dirs.find(wd);
    if (it == dirs.end()) return;
    for (const auto& [name, child] : it->second.children) {
      if (auto c = dirs.find(child); c != dirs.end()) c->second.parent = -1;
    }
    unlink_from_parent(it->second, wd);
    dirs.erase(it);
    for (auto& [key, root] : roots) {
      if (root.wd == wd) root.wd = -1;
    }
  }

  bool is_root_wd(int wd, fs::path* key = nullptr) const {
    for (const auto& [k, root] : roots) {
      if (root.wd == wd) {
        if (key) *key = k;
        return true;
      }
    }
    return false;
  }

  // A folder came into a watched folder: watch it, then list what it holds.
  void folder_arrived(EventSender& tx, int parent_wd, const fs::path& path) {
    std::vector<fs::path> files;
    const std::set<std::string> tree_roots = dirs.at(parent_wd).roots;
    add_tree(path, parent_wd, tree_roots, false, &files);
    using K = WatchNotification::Kind;
    using D = WatchNotification::Detail;
    notify(tx, K::Create, D::Folder, {path});
    notify(tx, K::Create, D::File, std::move(files));
  }

  // A folder moved within the watched trees: its watches follow the inode,
  // only the paths change. Its files are reported under their new names so
  // their documents follow them.
  void folder_moved(EventSender& tx, int from_wd, const std::string& from_name, int to_wd, const fs::path& to_path) {
    auto parent = dirs.find(from_wd);
    int moved = -1;
    if (parent != dirs.end()) {
      auto c = parent->second.children.find(from_name);
      if (c != parent->second.children.end()) {
        moved = c->second;
        parent->second.children.erase(c);
      }
    }
    if (moved < 0 || !dirs.count(moved)) {
      folder_arrived(tx, to_wd, to_path);
      return;
    }
    const std::set<std::string> new_roots = dirs.at(to_wd).roots;
    dirs.at(to_wd).children[to_path.filename().native()] = moved;
    const fs::path old_base = dirs.at(moved).path;
    std::vector<int> stack{moved};
    while (!stack.empty()) {
      const int w = stack.back();
      stack.pop_back();
      auto d = dirs.find(w);
      if (d == dirs.end()) continue;
      d->second.path = to_path / d->second.path.lexically_relative(old_base);
      d->second.path = d->second.path.lexically_normal();
      std::string tail = d->second.path.native();
      while (tail.size() > 1 && tail.back() == '/') tail.pop_back();
      d->second.path = tail;
      std::set<std::string> r = new_roots;
      for (const auto& [key, root] : roots) {
        if (root.wd == w) r.insert(key);
      }
      d->second.roots = std::move(r);
      for (const auto& [name, child] : d->second.children) stack.push_back(child);
    }
    dirs.at(moved).parent = to_wd;
    std::vector<fs::path> files;
    TreeWalker w;
    w.enter_dir = [](const fs::path&) { return true; };
    w.on_file = [&](const fs::path& f, bool) { files.push_back(f); };
    walk_tree(to_path, w);
    using K = WatchNotification::Kind;
    using D = WatchNotification::Detail;
    notify(tx, K::Modify, D::Name, {old_base, to_path});
    notify(tx, K::Modify, D::Name, std::move(files));
  }

  void flush_held(EventSender& tx) {
    if (!held) return;
    HeldMove h = std::move(*held);
    held.reset();
    using K = WatchNotification::Kind;
    if (h.is_dir) {
      // Moved out of every watched tree: the documents of its files go.
      auto p = dirs.find(h.wd);
      if (p != dirs.end()) {
        auto c = p->second.children.find(h.name);
        if (c != p->second.children.end()) drop_subtree(c->second);
      }
      link->folder_gone(h.path);
      notify(tx, K::Remove, WatchNotification::Detail::Folder, {h.path});
    } else {
      notify(tx, K::Remove, WatchNotification::Detail::File, {h.path});
    }
  }

  void handle(EventSender& tx, const inotify_event& ev) {
    using K = WatchNotification::Kind;
    using D = WatchNotification::Detail;
    if (ev.mask & IN_Q_OVERFLOW) {
      flush_held(tx);
      lg()->warn("inotify event queue overflowed: the watched folders will be rescanned");
      link->request_rescan();
      return;
    }
    const bool pairs_held = held && (ev.mask & IN_MOVED_TO) && ev.cookie == held->cookie;
    if (held && !pairs_held) flush_held(tx);
    if (ev.mask & IN_IGNORED) {
      forget(ev.wd);
      return;
    }
    auto found = dirs.find(ev.wd);
    if (found == dirs.end()) return;
    Dir& dir = found->second;  // references survive a rehash, iterators do not
    const bool is_dir = ev.mask & IN_ISDIR;
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      fs::path key;
      if (!is_root_wd(ev.wd, &key)) return;  // the parent's event tells the rest
      for (auto& [k, root] : roots) {
        if (root.wd != ev.wd) continue;
        root.wd = -1;
        // Moved elsewhere: unless another watched tree still holds it, its
        // files are no longer here.
        if (ev.mask & IN_MOVE_SELF) release_root(k);
      }
      if ((ev.mask & IN_MOVE_SELF) && !dirs.count(ev.wd)) link->folder_gone(key);
      notify(tx, K::Remove, D::Folder, {key});
      return;
    }
    const std::string name = ev.len > 0 ? std::string(ev.name) : std::string();
    const fs::path path = name.empty() ? dir.path : dir.path / name;
    if (ev.mask & IN_MOVED_FROM) {
      held = HeldMove{ev.cookie, ev.wd, name, is_dir, path, Clock::now() + kMovePairWait};
      return;
    }
    if (ev.mask & IN_MOVED_TO) {
      if (pairs_held) {
        HeldMove from = std::move(*held);
        held.reset();
        if (is_dir) {
          folder_moved(tx, from.wd, from.name, ev.wd, path);
        } else if (document_type_of(path) == DocumentType::Unknown &&
                   document_type_of(from.path) != DocumentType::Unknown) {
          // Renamed to a name no document type has: as good as removed.
          notify(tx, K::Remove, D::File, {from.path});
        } else {
          notify(tx, K::Modify, D::Name, {from.path, path});
        }
      } else if (is_dir) {
        folder_arrived(tx, ev.wd, path);
      } else {
        notify(tx, K::Create, D::File, {path});
      }
      return;
    }
    if (ev.mask & IN_CREATE) {
      if (is_dir) {
        folder_arrived(tx, ev.wd, path);
      } else {
        notify(tx, K::Create, D::File, {path});
      }
    }
    if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) notify(tx, K::Modify, D::Content, {path});
    if (ev.mask & IN_ATTRIB) notify(tx, K::Modify, D::Metadata, {path});
    if (ev.mask & IN_DELETE) {
      if (is_dir) dir.children.erase(name);
      notify(tx, K::Remove, is_dir ? D::Folder : D::File, {path});
    }
  }

  void run(EventSender tx) {
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{ifd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
      int timeout = -1;
      {
        std::lock_guard lock(mu);
        if (held) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(held->deadline - Clock::now());
          timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()) + 1);
        }
      }
      const int r = ::poll(fds, 2, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        on_watch_event(tx, WatchNotification{std::string("poll failed: ") + std::strerror(errno), {}, {}, {}});
        return;
      }
      if (fds[1].revents) return;
      if (r == 0) {
        std::lock_guard lock(mu);
        if (held && Clock::now() >= held->deadline) flush_held(tx);
        continue;
      }
      const ssize_t n = ::read(ifd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        on_watch_event(tx, WatchNotification{std::string("read failed: ") + std::strerror(errno), {}, {}, {}});
        return;
      }
      std::lock_guard lock(mu);
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        handle(tx, *ev);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
};

FileWatcher::FileWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileWatcher::~FileWatcher() = default;

Result<std::pair<std::unique_ptr<FileWatcher>, WatchReceiver>> FileWatcher::create() {
  auto impl = std::make_unique<Impl>();
  impl->ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->ifd < 0) return watcher_error(watch_error_reason(errno));
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return watcher_error(watch_error_reason(errno));

  auto [tx, rx] = runtime::channel<detail::QueuedEvent>(kWatchChannelCapacity);
  impl->link = std::make_shared<detail::WatchLink>();
  impl->own_sender = tx;
  EventSender callback_sender(std::move(tx), impl->link);
  WatchReceiver receiver(std::move(rx), impl->link);
  Impl* raw = impl.get();
  try {
    raw->thread = std::thread([raw, s = std::move(callback_sender)]() mutable { raw->run(std::move(s)); });
  } catch (const std::system_error& e) {
    return watcher_error(e.what());
  }
  return std::pair{std::unique_ptr<FileWatcher>(new FileWatcher(std::move(impl))), std::move(receiver)};
}

Status FileWatcher::watch(const fs::path& folder) {
  const std::string key = watch_key(folder);
  {
    std::lock_guard lock(impl_->mu);
    auto found = impl_->roots.find(key);
    if (found != impl_->roots.end() && found->second.wd >= 0) {
      found->second.names.insert(folder.native());
    } else {
      const int wd = impl_->add_tree(key, -1, {key}, true, nullptr);
      if (wd < 0) return watcher_error(watch_error_reason(-wd) + ": " + path_text(folder));
      Impl::Root& root = impl_->roots[key];
      root.names.insert(folder.native());
      root.wd = wd;
    }
    impl_->publish_roots();
  }
  lg()->info("Watching directory: {}", quoted_path(folder));
  return {};
}

Status FileWatcher::unwatch(const fs::path& folder) {
  const std::string key = watch_key(folder);
  {
    std::lock_guard lock(impl_->mu);
    auto found = impl_->roots.find(key);
    if (found == impl_->roots.end() || !found->second.names.count(folder.native())) {
      lg()->debug("Not watched, nothing to stop: {}", quoted_path(folder));
      return {};
    }
    found->second.names.erase(folder.native());
    if (found->second.names.empty()) {
      impl_->roots.erase(found);
      impl_->release_root(key);
      impl_->publish_roots();
    }
  }
  lg()->info("Stopped watching directory: {}", quoted_path(folder));
  return {};
}

std::size_t FileWatcher::watch_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dirs.size();
}

std::unique_lock<std::mutex> FileWatcher::pause_events() { return std::unique_lock(impl_->mu); }

}  // namespace tessaryn::ingestion
