#include "ingestion/watch/tree_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tessaryn::ingestion {

int walk_tree(const std::filesystem::path& root, const TreeWalker& walker) {
  std::vector<std::filesystem::path> stack{root};
  bool at_root = true;
  while (!stack.empty()) {
    std::filesystem::path dir = std::move(stack.back());
    stack.pop_back();
    const bool is_root = at_root;
    at_root = false;
    if (walker.enter_dir && !walker.enter_dir(dir)) continue;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      const int err = errno;
      if (is_root) return err;
      // Gone meanwhile: nothing to report.
      if (err != ENOENT && err != ENOTDIR && walker.on_error) walker.on_error(dir, err);
      continue;
    }
    std::vector<std::filesystem::path> subdirs;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      std::filesystem::path p = dir / e->d_name;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        subdirs.push_back(std::move(p));
      } else if (walker.on_file) {
        walker.on_file(p, type == DT_REG);
      }
    }
    ::closedir(d);
    // Reversed so the stack visits them in listing order.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
  }
  return 0;
}

}  // namespace tessaryn::ingestion
