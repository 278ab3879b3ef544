// One running program per data folder. An exclusive lock on the folder
// itself decides which process owns it: a lock file can be removed or put
// back from a copy while its owner runs, the folder cannot (only where the
// file system cannot lock a folder does the lock file decide). The
// owner notes its pid and its bus in that file and holds a name of the
// folder's own on the session bus, so a later start on the same folder asks
// that program, and no other folder's, to activate instead of running beside
// it.
#pragma once

#include <gio/gio.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "error/result.h"

namespace tessaryn::framework {

class Instance {
 public:
  enum class Claim { Owner, HandedOver };

  Instance() = default;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  // The lock goes with the process, never before it.
  ~Instance() = default;

  // Owner: this process holds the folder of `lock_file` until it ends (and
  // the folder's name on the bus when there is one). HandedOver: another
  // process holds it and has activated when asked over the bus; a start
  // waits for that as long as the holder lives. An error when the folder
  // cannot be locked or its holder cannot be reached; the caller must then
  // not touch the folder.
  // `name` is the program's name in the messages; the folder's bus name
  // begins with `app_id`.
  Result<Claim> claim(const std::string& name, const std::string& app_id, const std::filesystem::path& lock_file);

  // Runs `f` on the main loop each time a later start hands over to the owner.
  void on_activate(std::function<void()> f);

 private:
  // The bus's id when the name is ours on it, "-" otherwise.
  std::string register_on_bus(const std::string& bus_name);
  // nullopt when the holder ended meanwhile and the lock is ours now.
  std::optional<Result<Claim>> hand_over(const std::string& name, const std::string& bus_name,
                                         const std::filesystem::path& lock_file);

  int lock_fd_ = -1;  // the folder, or its lock file where the folder cannot be locked
  GApplication* app_ = nullptr;
  std::function<void()> activate_;
};

}  // namespace tessaryn::framework
