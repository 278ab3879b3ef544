#include "ingestion/watch/watch_tree.h"

#include <sys/inotify.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <system_error>

#include "ingestion/watch/folder_walk.h"
#include "ingestion/watch/watch_channel.h"
#include "ingestion/watch/watch_log.h"
#include "util/path_text.h"

namespace tessaryn::ingestion {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

std::atomic<std::size_t> watch_budget{std::numeric_limits<std::size_t>::max()};

bool is_limit(int err) { return err == ENOSPC || err == ENOMEM || err == EMFILE; }

// `path` is `folder` or lies below it.
bool within(const fs::path& path, const fs::path& folder) {
  const std::string& p = path.native();
  std::string f = folder.native();
  if (p == f) return true;
  if (f.empty() || f.back() != '/') f += '/';
  return p.compare(0, f.size(), f) == 0;
}

// `path` below `from` as it lies below `to`.
fs::path rebase(const fs::path& path, const fs::path& from, const fs::path& to) {
  std::string moved = (to / path.lexically_relative(from)).lexically_normal().native();
  while (moved.size() > 1 && moved.back() == '/') moved.pop_back();
  return moved;
}

}  // namespace

void limit_watches_for_tests(std::size_t max_watches) { watch_budget.store(max_watches); }

std::string watch_key(const fs::path& folder) {
  std::error_code ec;
  fs::path abs = fs::absolute(folder, ec);
  if (ec) abs = folder;
  std::string key = abs.lexically_normal().native();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

int WatchTree::add_tree(const fs::path& start, int parent, const std::set<std::string>& tree_roots, bool follow_start,
                        std::vector<fs::path>* files) {
  std::unordered_map<std::string, int> wd_of;
  int start_wd = 0;
  auto enter = [&](const fs::path& dir) {
    const bool is_start = dir == start;
    std::uint32_t mask = kMask;
    if (!(is_start && follow_start)) mask |= IN_DONT_FOLLOW;
    int wd = ::inotify_add_watch(ifd_, dir.c_str(), mask);
    if (wd >= 0 && !dirs_.count(wd) && dirs_.size() >= watch_budget.load()) {
      ::inotify_rm_watch(ifd_, wd);
      wd = -1;
      errno = ENOSPC;
    }
    int parent_wd = parent;
    if (!is_start) {
      auto p = wd_of.find(dir.parent_path().native());
      parent_wd = p == wd_of.end() ? -1 : p->second;
    }
    if (wd < 0) {
      const int err = errno;
      if (is_start) start_wd = -err;
      // A tree's own folder is its caller's error; one gone meanwhile is
      // nothing to report.
      if ((is_start && parent < 0) || err == ENOENT || err == ENOTDIR) return false;
      watcher_log()->warn("Could not watch folder {}: {}", quoted_path(dir), watch_error_reason(err));
      // A folder the user may not read stays a warning; a kernel limit
      // leaves folders the user expects watched unwatched.
      if (is_limit(err)) {
        const Dir* p = this->dir(parent_wd);
        for (const auto& key : p ? p->roots : tree_roots) {
          if (auto r = roots_.find(key); r != roots_.end()) r->second.unwatched[dir] = err;
        }
      }
      return false;
    }
    for (auto& [key, root] : roots_) root.unwatched.erase(dir);
    if (is_start) start_wd = wd;
    auto [it, fresh] = dirs_.try_emplace(wd);
    Dir& d = it->second;
    if (fresh) {
      d.path = dir;
      d.parent = parent_wd;
    }
    d.roots.insert(tree_roots.begin(), tree_roots.end());
    if (parent_wd >= 0 && parent_wd != wd) {
      auto p = dirs_.find(parent_wd);
      if (p != dirs_.end()) p->second.children[dir.filename().native()] = wd;
    }
    wd_of[dir.native()] = wd;
    return true;
  };
  FolderWalk walk(start,
                  WalkOptions{.follow_links = false, .max_depth = std::nullopt, .any_name = true, .enter = enter});
  while (auto entry = walk.next()) {
    if (files) files->push_back(std::move(entry->path));
  }
  return start_wd;
}

std::map<fs::path, int> WatchTree::take_unwatched(const fs::path& folder) {
  std::map<fs::path, int> taken;
  for (auto& [key, root] : roots_) {
    std::erase_if(root.unwatched, [&](const auto& u) {
      if (!within(u.first, folder)) return false;
      taken.insert(u);
      return true;
    });
  }
  return taken;
}

void WatchTree::forget_unwatched(const fs::path& folder) { take_unwatched(folder); }

void WatchTree::release_root(const std::string& key) {
  std::vector<int> unused;
  for (auto& [wd, dir] : dirs_) {
    dir.roots.erase(key);
    if (dir.roots.empty()) unused.push_back(wd);
  }
  for (int wd : unused) {
    ::inotify_rm_watch(ifd_, wd);
    forget(wd);
  }
}

void WatchTree::unlink_from_parent(const Dir& d, int wd) {
  auto p = dirs_.find(d.parent);
  if (p == dirs_.end()) return;
  auto& children = p->second.children;
  for (auto c = children.begin(); c != children.end(); ++c) {
    if (c->second == wd) {
      children.erase(c);
      return;
    }
  }
}

void WatchTree::drop_subtree(int wd) {
  auto it = dirs_.find(wd);
  if (it == dirs_.end()) return;
  unlink_from_parent(it->second, wd);
  std::vector<int> stack{wd};
  while (!stack.empty()) {
    const int w = stack.back();
    stack.pop_back();
    auto d = dirs_.find(w);
    if (d == dirs_.end()) continue;
    for (const auto& [name, child] : d->second.children) stack.push_back(child);
    ::inotify_rm_watch(ifd_, w);
    dirs_.erase(d);
  }
  for (auto& [key, root] : roots_) {
    if (root.wd >= 0 && !dirs_.count(root.wd)) root.wd = -1;
  }
}

void WatchTree::forget(int wd) {
  auto it = dirs_.find(wd);
  if (it == dirs_.end()) return;
  for (const auto& [name, child] : it->second.children) {
    if (auto c = dirs_.find(child); c != dirs_.end()) c->second.parent = -1;
  }
  unlink_from_parent(it->second, wd);
  dirs_.erase(it);
  for (auto& [key, root] : roots_) {
    if (root.wd == wd) root.wd = -1;
  }
}

bool WatchTree::is_root_wd(int wd, fs::path* key) const {
  for (const auto& [k, root] : roots_) {
    if (root.wd == wd) {
      if (key) *key = k;
      return true;
    }
  }
  return false;
}

int WatchTree::child(int wd, const std::string& name) const {
  auto p = dirs_.find(wd);
  if (p == dirs_.end()) return -1;
  auto c = p->second.children.find(name);
  return c == p->second.children.end() ? -1 : c->second;
}

int WatchTree::detach_child(int wd, const std::string& name) {
  auto p = dirs_.find(wd);
  if (p == dirs_.end()) return -1;
  auto c = p->second.children.find(name);
  if (c == p->second.children.end()) return -1;
  const int moved = c->second;
  p->second.children.erase(c);
  return moved;
}

fs::path WatchTree::relocate(int moved, int to_wd, const fs::path& to_path) {
  const std::set<std::string> new_roots = dirs_.at(to_wd).roots;
  dirs_.at(to_wd).children[to_path.filename().native()] = moved;
  const fs::path old_base = dirs_.at(moved).path;
  std::vector<int> stack{moved};
  while (!stack.empty()) {
    const int w = stack.back();
    stack.pop_back();
    auto d = dirs_.find(w);
    if (d == dirs_.end()) continue;
    d->second.path = rebase(d->second.path, old_base, to_path);
    std::set<std::string> r = new_roots;
    for (const auto& [key, root] : roots_) {
      if (root.wd == w) r.insert(key);
    }
    d->second.roots = std::move(r);
    for (const auto& [name, child] : d->second.children) stack.push_back(child);
  }
  dirs_.at(moved).parent = to_wd;
  for (const auto& [path, err] : take_unwatched(old_base)) {
    for (const auto& key : dirs_.at(moved).roots) {
      if (auto r = roots_.find(key); r != roots_.end()) r->second.unwatched[rebase(path, old_base, to_path)] = err;
    }
  }
  return old_base;
}

WatchTree::Dir* WatchTree::dir(int wd) {
  auto it = dirs_.find(wd);
  return it == dirs_.end() ? nullptr : &it->second;
}

std::vector<fs::path> WatchTree::root_paths() const {
  std::vector<fs::path> r;
  for (const auto& [key, root] : roots_) r.emplace_back(key);
  return r;
}

}  // namespace tessaryn::ingestion
