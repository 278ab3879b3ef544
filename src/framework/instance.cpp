#include "framework/instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include "util/log.h"

namespace tessaryn::framework {

namespace fs = std::filesystem;

namespace {

const log::Logger log_instance{"framework::instance"};

// The owner takes the lock first and appears on the bus a moment later; a
// start that finds the lock held waits this long for it there.
constexpr std::chrono::seconds kOwnerWait{10};
constexpr std::chrono::milliseconds kOwnerPoll{50};
constexpr int kBusCallTimeoutMs = 10000;

struct BusError {
  GError* error = nullptr;
  ~BusError() {
    if (error != nullptr) g_error_free(error);
  }
  std::string text() const { return error != nullptr ? error->message : "unknown error"; }
};

// The object path GApplication exports its interfaces under.
std::string object_path(const std::string& app_id) {
  std::string path = "/" + app_id;
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

// The pid the owner wrote, 0 while there is none.
pid_t written_pid(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return 0;
  long pid = 0;
  auto [end, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || end == buf || pid <= 0) return 0;
  return static_cast<pid_t>(pid);
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The unique name and the pid of the id's owner on `bus`; pid 0 when the id
// has no owner there.
std::pair<std::string, pid_t> bus_owner(GDBusConnection* bus, const std::string& app_id) {
  auto ask = [&](const char* method, const char* arg, const GVariantType* type) -> GVariant* {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, g_variant_new("(s)", arg), type, G_DBUS_CALL_FLAGS_NONE,
                                       kBusCallTimeoutMs, nullptr, nullptr);
  };
  GVariant* name = ask("GetNameOwner", app_id.c_str(), G_VARIANT_TYPE("(s)"));
  if (name == nullptr) return {"", 0};
  const gchar* unique = nullptr;
  g_variant_get(name, "(&s)", &unique);
  std::string owner = unique;
  g_variant_unref(name);
  GVariant* pid = ask("GetConnectionUnixProcessID", owner.c_str(), G_VARIANT_TYPE("(u)"));
  if (pid == nullptr) return {"", 0};
  guint32 value = 0;
  g_variant_get(pid, "(u)", &value);
  g_variant_unref(pid);
  return {owner, static_cast<pid_t>(value)};
}

Status activate(GDBusConnection* bus, const std::string& owner, const std::string& app_id) {
  GVariantBuilder platform;
  g_variant_builder_init(&platform, G_VARIANT_TYPE_VARDICT);
  BusError err;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, owner.c_str(), object_path(app_id).c_str(), "org.freedesktop.Application",
                                  "Activate", g_variant_new("(a{sv})", &platform), nullptr,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusCallTimeoutMs, nullptr, &err.error);
  if (reply == nullptr) return AppError::framework(err.text());
  g_variant_unref(reply);
  return {};
}

void on_activate_signal(GApplication*, gpointer data) {
  auto& f = *static_cast<std::function<void()>*>(data);
  if (f) f();
}

}  // namespace

Result<Instance::Claim> Instance::claim(const std::string& name, const std::string& app_id, const fs::path& lock_file) {
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return AppError::io_errno(lock_file.string(), errno);
  // Ours alone, whatever made it.
  (void)::fchmod(fd, 0600);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    fd_ = fd;
    // The pid of a run before is gone at once; ours follows once we are on
    // the bus, where a later start looks for it.
    (void)::ftruncate(fd, 0);
    register_on_bus(app_id);
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
      log_instance()->warn("Could not write the process id into {}", lock_file.string());
    return Claim::Owner;
  }
  const int err = errno;
  if (err != EWOULDBLOCK) {
    ::close(fd);
    return AppError::io_errno(lock_file.string(), err);
  }
  auto handed = hand_over(name, app_id, fd);
  ::close(fd);
  if (!handed.ok()) log_instance()->error("{}", handed.error().message());
  return handed;
}

void Instance::register_on_bus(const std::string& app_id) {
  GApplication* app = g_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  BusError err;
  if (!g_application_register(app, nullptr, &err.error)) {
    log_instance()->warn("Not registered on the session bus: {}", err.text());
    g_object_unref(app);
    return;
  }
  if (g_application_get_dbus_connection(app) == nullptr) {
    log_instance()->info("No session bus: a later start on this data folder ends without showing this window");
    g_object_unref(app);
    return;
  }
  if (g_application_get_is_remote(app)) {
    // We hold the folder's lock, so that one runs on another data folder.
    log_instance()->info("{} belongs to a program of another data folder on this session bus", app_id);
    g_object_unref(app);
    return;
  }
  app_ = app;
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate_signal), &activate_);
}

Result<Instance::Claim> Instance::hand_over(const std::string& name, const std::string& app_id, int fd) {
  pid_t pid = written_pid(fd);
  auto refused = [&](const std::string& why) -> AppError {
    const std::string who = pid > 0 ? fmt::format(" (process {})", pid) : std::string();
    return AppError::framework(fmt::format(
        "{} is already running on this data folder{}, and it cannot be asked to show its window: {}", name, who, why));
  };
  BusError err;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.error);
  if (bus == nullptr) return refused("no session bus (" + err.text() + ")");
  const auto deadline = std::chrono::steady_clock::now() + kOwnerWait;
  for (;;) {
    pid = written_pid(fd);
    if (pid > 0 && alive(pid)) {
      auto [owner, owner_pid] = bus_owner(bus, app_id);
      if (owner_pid == pid) {
        Status shown = activate(bus, owner, app_id);
        g_object_unref(bus);
        if (!shown.ok()) return refused(shown.error().message());
        log_instance()->info("{} is already running on this data folder (process {}): its window is shown", name, pid);
        return Claim::HandedOver;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kOwnerPoll);
  }
  g_object_unref(bus);
  return refused("it is not on this session bus");
}

void Instance::on_activate(std::function<void()> f) { activate_ = std::move(f); }

}  // namespace tessaryn::framework
