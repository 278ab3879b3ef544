// One running program per data folder. An exclusive lock on a file there
// decides which process owns the folder; the owner also holds the
// application id on the session bus, so a later start on the same folder can
// ask it to activate instead of running beside it.
#pragma once

#include <gio/gio.h>

#include <filesystem>
#include <functional>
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

  // Owner: this process holds `lock_file` until it ends (and the id on the
  // bus when there is one). HandedOver: another process holds it and was
  // asked over the bus to activate. An error when the file cannot be locked
  // or its holder cannot be reached; the caller must then not touch the
  // folder.
  // `name` is the program's name in the messages.
  Result<Claim> claim(const std::string& name, const std::string& app_id, const std::filesystem::path& lock_file);

  // Runs `f` on the main loop each time a later start hands over to the owner.
  void on_activate(std::function<void()> f);

 private:
  void register_on_bus(const std::string& app_id);
  Result<Claim> hand_over(const std::string& name, const std::string& app_id, int fd);

  int fd_ = -1;
  GApplication* app_ = nullptr;
  std::function<void()> activate_;
};

}  // namespace tessaryn::framework
