// The one folder walk of the program: depth-first, each folder's entries in
// the order the file system lists them, a folder entered where it is met.
// Hidden names are walked like any other. Consumed one entry at a time, so a
// large tree is never listed in full; memory stays at one open listing per
// level (the deepest levels beyond kMaxOpenDirs keep their remaining names).
//
// Links: the root is followed when it is one. Links below it are followed
// only by the scans that bring a watched folder and the store in step (the
// initial scan, the catch-up at start, the rescan after lost events), each
// folder entered once by device and inode, so a loop ends. The folder
// ingestion command does not follow them, nor does the watcher, which places
// its watches with this walk (a watch never follows a link, so a link cannot
// make a loop of watches) and lists with it the files of a folder that came
// into or moved within a watched tree.
//
//   FolderWalk walk(root, {.follow_links = false, .max_depth = 1});
//   while (auto entry = walk.next()) ingest(entry->path);
//
// Entries that cannot be read (a folder that cannot be listed, a name that
// cannot be looked at, a broken link) are skipped without a word, and so are
// names that are not valid UTF-8 unless `any_name`; folders are entered,
// never returned.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tessaryn::ingestion {

struct WalkOptions {
  // Follow symbolic links below the root (the root is always followed). A
  // folder reached twice (by device and inode) is entered only once.
  bool follow_links = false;
  // 1 = the root's own entries only; none = no limit.
  std::optional<std::size_t> max_depth;
  // Names kept as bytes, as the watcher's events keep them; a walk whose
  // paths are stored passes over a name that is not exact text.
  bool any_name = false;
  // Called for each folder, the root too, before it is listed; false passes
  // over it. The watcher places a folder's watch there, so that a file made
  // after the listing is an event.
  std::function<bool(const std::filesystem::path& dir)> enter = nullptr;
};

struct WalkEntry {
  enum class Kind { Regular, Link, Other };
  std::filesystem::path path;  // the root joined with the entry's relative path
  Kind kind = Kind::Other;     // what it is, links followed when following them
};

class FolderWalk {
 public:
  // Listings kept open at once; deeper levels are read into memory.
  static constexpr std::size_t kMaxOpenDirs = 32;

  FolderWalk(std::filesystem::path root, WalkOptions options);
  ~FolderWalk();
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;

  // The next entry that is not a folder; none once the walk is exhausted.
  std::optional<WalkEntry> next();

  // For tests: the most listings open at once, and the most names held in
  // memory at once, over the walk so far.
  std::size_t peak_open_dirs() const { return peak_open_; }
  std::size_t peak_buffered_names() const { return peak_buffered_; }

 private:
  struct Frame {
    std::filesystem::path path;
    std::size_t depth = 0;                                    // of the folder itself; the root is 0
    DIR* dir = nullptr;                                       // open listing, or...
    std::vector<std::pair<std::string, unsigned char>> rest;  // ...the names left
    std::size_t next = 0;
  };
  // The next name of the frame with its d_type; none at its end.
  std::optional<std::pair<std::string, unsigned char>> next_name(Frame& frame);
  void enter(std::filesystem::path dir, std::size_t depth);
  void close(Frame& frame);
  void buffer(Frame& frame);

  WalkOptions options_;
  std::vector<Frame> frames_;
  std::set<std::pair<dev_t, ino_t>> visited_;
  std::size_t open_ = 0;
  std::size_t buffered_ = 0;
  std::size_t peak_open_ = 0;
  std::size_t peak_buffered_ = 0;
};

}  // namespace tessaryn::ingestion
