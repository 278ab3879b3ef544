#include "ingestion/watch/folder_walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "util/text.h"

namespace tessaryn::ingestion {

FolderWalk::FolderWalk(std::filesystem::path root, WalkOptions options) : options_(options) {
  // A root whose text is not exact would name no file it yields exactly.
  if (!options_.any_name && !utf8::is_valid(root.native())) return;
  if (options_.follow_links) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return;
    visited_.insert({st.st_dev, st.st_ino});
  }
  enter(std::move(root), 0);
}

FolderWalk::~FolderWalk() {
  for (auto& f : frames_) close(f);
}

void FolderWalk::close(Frame& frame) {
  if (frame.dir != nullptr) {
    ::closedir(frame.dir);
    frame.dir = nullptr;
    --open_;
  }
  buffered_ -= frame.rest.size() - frame.next;
  frame.rest.clear();
  frame.next = 0;
}

void FolderWalk::buffer(Frame& frame) {
  while (dirent* e = ::readdir(frame.dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    frame.rest.emplace_back(e->d_name, e->d_type);
    ++buffered_;
  }
  peak_buffered_ = std::max(peak_buffered_, buffered_);
  ::closedir(frame.dir);
  frame.dir = nullptr;
  --open_;
}

void FolderWalk::enter(std::filesystem::path dir, std::size_t depth) {
  // The listing being read is held in memory so that a deep tree does not
  // run out of descriptors.
  if (options_.enter && !options_.enter(dir)) return;
  if (open_ >= kMaxOpenDirs && !frames_.empty() && frames_.back().dir != nullptr) buffer(frames_.back());
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;  // cannot be listed: skipped
  ++open_;
  peak_open_ = std::max(peak_open_, open_);
  frames_.push_back(Frame{std::move(dir), depth, d, {}, 0});
}

std::optional<std::pair<std::string, unsigned char>> FolderWalk::next_name(Frame& frame) {
  if (frame.dir == nullptr) {
    if (frame.next >= frame.rest.size()) return std::nullopt;
    --buffered_;
    return std::move(frame.rest[frame.next++]);
  }
  while (dirent* e = ::readdir(frame.dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    return std::pair<std::string, unsigned char>(e->d_name, e->d_type);
  }
  return std::nullopt;
}

std::optional<WalkEntry> FolderWalk::next() {
  while (!frames_.empty()) {
    auto name = next_name(frames_.back());
    if (!name) {
      close(frames_.back());
      frames_.pop_back();
      continue;
    }
    if (!options_.any_name && !utf8::is_valid(name->first)) continue;
    const Frame& parent = frames_.back();
    std::filesystem::path path = parent.path / name->first;
    const std::size_t depth = parent.depth + 1;
    unsigned char type = name->second;
    struct stat st {};
    const bool follow = options_.follow_links;
    if (type == DT_UNKNOWN || (follow && (type == DT_LNK || type == DT_DIR))) {
      if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
    }
    if (type == DT_DIR) {
      if (options_.max_depth && depth >= *options_.max_depth) continue;
      if (follow && !visited_.insert({st.st_dev, st.st_ino}).second) continue;
      enter(std::move(path), depth);
      continue;
    }
    const WalkEntry::Kind kind = type == DT_REG   ? WalkEntry::Kind::Regular
                                 : type == DT_LNK ? WalkEntry::Kind::Link
                                                  : WalkEntry::Kind::Other;
    return WalkEntry{std::move(path), kind};
  }
  return std::nullopt;
}

}  // namespace tessaryn::ingestion
