// Depth-first walk of a watched tree: the root is followed when it is a
// symbolic link, links below it never are, so a link cannot make a loop.
#pragma once

#include <filesystem>
#include <functional>

namespace tessaryn::ingestion {

struct TreeWalker {
  // Called for every folder before its entries are listed; false skips it.
  std::function<bool(const std::filesystem::path& dir)> enter_dir;
  // Every entry that is not a folder; `regular` is false for links, FIFOs...
  std::function<void(const std::filesystem::path& file, bool regular)> on_file;
  // A folder below the root that could not be listed.
  std::function<void(const std::filesystem::path& dir, int err)> on_error;
};

// Returns 0, or the errno when the root itself cannot be listed.
int walk_tree(const std::filesystem::path& root, const TreeWalker& walker);

}  // namespace tessaryn::ingestion
