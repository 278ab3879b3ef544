#include "ingestion/watch/file_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>

#include "database/records.h"
#include "ingestion/watch/folder_walk.h"
#include "ingestion/watch/move_pairing.h"
#include "ingestion/watch/watch_log.h"
#include "ingestion/watch/watch_tree.h"
#include "util/path_text.h"

namespace tessaryn::ingestion {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

AppError watcher_error(const std::string& text) { return AppError::other("File watcher error: " + text); }

// What could be watched stays watched; the caller learns what could not.
std::optional<AppError> partly_watched_error(const WatchTree::Root& root, const fs::path& folder) {
  if (root.unwatched.empty()) return std::nullopt;
  const std::size_t n = root.unwatched.size();
  return watcher_error("Only partly watched, " + std::to_string(n) + (n == 1 ? " folder" : " folders") +
                       " below it could not be watched: " + watch_error_reason(root.unwatched.begin()->second) + ": " +
                       path_text(folder));
}

}  // namespace

// Reads the inotify queue on its own thread and turns each event into
// notifications, keeping the tree's watches in step with the folders.
struct FileWatcher::Impl {
  int ifd = -1;
  int wake_fd = -1;
  runtime::Sender<detail::QueuedEvent> own_sender;  // the watcher's own handle
  std::shared_ptr<detail::WatchLink> link;
  std::thread thread;

  mutable std::mutex mu;
  WatchTree tree{-1};
  MovePairing moves;

  ~Impl() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
      thread.join();
    }
    if (ifd >= 0) ::close(ifd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void publish_roots() { link->set_roots(tree.root_paths()); }

  void notify(EventSender& tx, WatchNotification::Kind kind, WatchNotification::Detail detail,
              std::vector<fs::path> paths) {
    if (paths.empty()) return;
    WatchNotification n;
    n.kind = kind;
    n.detail = detail;
    n.paths = std::move(paths);
    on_watch_event(tx, n);
  }

  // A folder came into a watched folder: watch it, then list what it holds.
  void folder_arrived(EventSender& tx, int parent_wd, const fs::path& path) {
    std::vector<fs::path> files;
    const std::set<std::string> tree_roots = tree.dir(parent_wd)->roots;
    tree.add_tree(path, parent_wd, tree_roots, false, &files);
    using K = WatchNotification::Kind;
    using D = WatchNotification::Detail;
    notify(tx, K::Create, D::Folder, {path});
    notify(tx, K::Create, D::File, std::move(files));
  }

  // A folder moved within the watched trees: its watches follow the inode,
  // only the paths change. Its files are reported under their new names so
  // their documents follow them.
  void folder_moved(EventSender& tx, const HeldMove& from, int to_wd, const fs::path& to_path) {
    const int moved = tree.detach_child(from.wd, from.name);
    if (moved < 0 || !tree.dir(moved)) {
      tree.forget_unwatched(from.path);
      folder_arrived(tx, to_wd, to_path);
      return;
    }
    const fs::path old_base = tree.relocate(moved, to_wd, to_path);
    std::vector<fs::path> files;
    FolderWalk walk(to_path, WalkOptions{.follow_links = false, .max_depth = std::nullopt, .any_name = true});
    while (auto entry = walk.next()) files.push_back(std::move(entry->path));
    using K = WatchNotification::Kind;
    using D = WatchNotification::Detail;
    notify(tx, K::Modify, D::Name, {old_base, to_path});
    notify(tx, K::Modify, D::Name, std::move(files));
  }

  // A first half whose second never came: what it names left the trees.
  void flush_held(EventSender& tx) {
    auto taken = moves.take();
    if (!taken) return;
    HeldMove h = std::move(*taken);
    using K = WatchNotification::Kind;
    if (h.is_dir) {
      // Moved out of every watched tree: the documents of its files go.
      if (const int c = tree.child(h.wd, h.name); c >= 0) tree.drop_subtree(c);
      tree.forget_unwatched(h.path);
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
      watcher_log()->warn("inotify event queue overflowed: the watched folders will be rescanned");
      link->request_rescan();
      return;
    }
    const bool pairs_held = moves.pairs(ev.mask, ev.cookie);
    if (moves.holding() && !pairs_held) flush_held(tx);
    if (ev.mask & IN_IGNORED) {
      tree.forget(ev.wd);
      return;
    }
    WatchTree::Dir* found = tree.dir(ev.wd);
    if (!found) return;
    WatchTree::Dir& dir = *found;  // references survive a rehash, iterators do not
    const bool is_dir = ev.mask & IN_ISDIR;
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      fs::path key;
      if (!tree.is_root_wd(ev.wd, &key)) return;  // the parent's event tells the rest
      for (auto& [k, root] : tree.roots()) {
        if (root.wd != ev.wd) continue;
        root.wd = -1;
        // Moved elsewhere: unless another watched tree still holds it, its
        // files are no longer here.
        if (ev.mask & IN_MOVE_SELF) tree.release_root(k);
      }
      if ((ev.mask & IN_MOVE_SELF) && !tree.dir(ev.wd)) link->folder_gone(key);
      link->root_lost(key);
      notify(tx, K::Remove, D::Folder, {key});
      return;
    }
    const std::string name = ev.len > 0 ? std::string(ev.name) : std::string();
    const fs::path path = name.empty() ? dir.path : dir.path / name;
    if (ev.mask & IN_MOVED_FROM) {
      moves.hold(ev.cookie, ev.wd, name, is_dir, path, Clock::now());
      return;
    }
    if (ev.mask & IN_MOVED_TO) {
      if (pairs_held) {
        HeldMove from = std::move(*moves.take());
        if (is_dir) {
          folder_moved(tx, from, ev.wd, path);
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
      if (is_dir) {
        dir.children.erase(name);
        tree.forget_unwatched(path);
      }
      notify(tx, K::Remove, is_dir ? D::Folder : D::File, {path});
    }
  }

  void run(EventSender tx) {
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{ifd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
      int timeout;
      {
        std::lock_guard lock(mu);
        timeout = moves.poll_timeout_ms(Clock::now());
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
        if (moves.due(Clock::now())) flush_held(tx);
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
  impl->tree = WatchTree(impl->ifd);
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
  std::optional<AppError> partly;
  {
    std::lock_guard lock(impl_->mu);
    auto& roots = impl_->tree.roots();
    const bool fresh = !roots.count(key);
    WatchTree::Root& root = roots[key];
    // Watched already or not, the walk tries again the folders a kernel
    // limit kept from being watched, and notes those it still cannot watch.
    root.unwatched.clear();
    const int wd = impl_->tree.add_tree(key, -1, {key}, true, nullptr);
    if (wd < 0) {
      if (fresh) roots.erase(key);
      return watcher_error(watch_error_reason(-wd) + ": " + path_text(folder));
    }
    root.names.insert(folder.native());
    root.wd = wd;
    partly = partly_watched_error(root, folder);
    impl_->publish_roots();
  }
  watcher_log()->info("Watching directory: {}", quoted_path(folder));
  if (partly) return std::move(*partly);
  return {};
}

bool FileWatcher::watching(const fs::path& folder) const {
  std::lock_guard lock(impl_->mu);
  auto found = impl_->tree.roots().find(watch_key(folder));
  return found != impl_->tree.roots().end() && found->second.wd >= 0 && found->second.names.count(folder.native());
}

Status FileWatcher::unwatch(const fs::path& folder) {
  const std::string key = watch_key(folder);
  {
    std::lock_guard lock(impl_->mu);
    auto found = impl_->tree.roots().find(key);
    if (found == impl_->tree.roots().end() || !found->second.names.count(folder.native())) {
      watcher_log()->debug("Not watched, nothing to stop: {}", quoted_path(folder));
      return {};
    }
    found->second.names.erase(folder.native());
    if (found->second.names.empty()) {
      impl_->tree.roots().erase(found);
      impl_->tree.release_root(key);
      impl_->publish_roots();
    }
  }
  watcher_log()->info("Stopped watching directory: {}", quoted_path(folder));
  return {};
}

std::optional<std::string> FileWatcher::partly_watched(const fs::path& folder) const {
  std::lock_guard lock(impl_->mu);
  auto found = impl_->tree.roots().find(watch_key(folder));
  if (found == impl_->tree.roots().end()) return std::nullopt;
  auto error = partly_watched_error(found->second, folder);
  if (!error) return std::nullopt;
  return error->to_string();
}

std::size_t FileWatcher::watch_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tree.watch_count();
}

std::unique_lock<std::mutex> FileWatcher::pause_events() { return std::unique_lock(impl_->mu); }

}  // namespace tessaryn::ingestion
