// The watcher's bookkeeping of its trees: one inotify watch per folder, the
// folder each watch stands for, its children by name and the watched trees
// that claim it. Not locked: the watcher holds its own lock around every call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessaryn::ingestion {

// "/a/docs/" and "/a/docs" are one tree; relative texts are taken from the
// working directory. Links are not resolved: the events keep the user's path.
std::string watch_key(const std::filesystem::path& folder);

// Stands in for the kernel's fs.inotify.max_user_watches in tests: past this
// many watches held by one watcher, a new watch fails with ENOSPC as the
// kernel's does (a folder watched already still succeeds). Unlimited unless a
// test sets it.
void limit_watches_for_tests(std::size_t max_watches);

class WatchTree {
 public:
  struct Dir {
    std::filesystem::path path;
    int parent = -1;
    std::map<std::string, int> children;  // name -> wd
    std::set<std::string> roots;          // keys of the trees it belongs to
  };
  struct Root {
    std::set<std::string> names;  // the exact texts watched
    int wd = -1;                  // -1 once the folder itself is gone
    // Folders below it that a kernel limit kept from being watched, with the
    // errno; their own folders below are not counted.
    std::map<std::filesystem::path, int> unwatched;
  };

  // The inotify instance whose watches this keeps; not owned.
  explicit WatchTree(int inotify_fd) : ifd_(inotify_fd) {}

  // Watches `start` and the folders below it for the trees `tree_roots`.
  // Returns the watch of `start`, or minus the errno when it cannot be
  // watched. With `files`, the entries that are not folders are collected (a
  // folder that appeared: its files were made before its watch was in place).
  // The folders that a kernel limit keeps from being watched are noted in
  // the trees' `unwatched`, `start` too unless it is a tree's own folder
  // (`parent` -1); those now watched leave it.
  int add_tree(const std::filesystem::path& start, int parent, const std::set<std::string>& tree_roots,
               bool follow_start, std::vector<std::filesystem::path>* files);
  // The folder left the trees: it and the folders below it are no longer
  // counted as unwatched.
  void forget_unwatched(const std::filesystem::path& folder);
  // Takes one tree's claim off every folder; the folders no tree claims any
  // more lose their watches.
  void release_root(const std::string& key);
  // Drops a folder and everything below it from the watches.
  void drop_subtree(int wd);
  // IN_IGNORED: the kernel dropped the watch (folder deleted, unmounted).
  void forget(int wd);
  bool is_root_wd(int wd, std::filesystem::path* key = nullptr) const;
  // The watch of the child folder `name` of `wd`, or -1.
  int child(int wd, const std::string& name) const;
  // Takes the child folder `name` out of `wd`; returns its watch or -1.
  int detach_child(int wd, const std::string& name);
  // Puts the watched folder `moved` under `to_wd` as `to_path`: the paths
  // below it follow (the unwatched ones too), and it joins the trees of its
  // new parent. Returns the folder's old path.
  std::filesystem::path relocate(int moved, int to_wd, const std::filesystem::path& to_path);

  Dir* dir(int wd);
  std::size_t watch_count() const { return dirs_.size(); }
  std::map<std::string, Root>& roots() { return roots_; }
  std::vector<std::filesystem::path> root_paths() const;

 private:
  void unlink_from_parent(const Dir& d, int wd);
  // Takes `folder` and the folders below it out of every tree's `unwatched`.
  std::map<std::filesystem::path, int> take_unwatched(const std::filesystem::path& folder);

  int ifd_;
  std::unordered_map<int, Dir> dirs_;
  std::map<std::string, Root> roots_;
};

}  // namespace tessaryn::ingestion
