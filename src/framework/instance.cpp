#include "framework/instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "util/file.h"
#include "util/log.h"

namespace tessaryn::framework {

namespace fs = std::filesystem;

namespace {

const log::Logger log_instance{"framework::instance"};

// The owner takes the lock first and appears on the bus a moment later; a
// start that finds the lock held looks for it there this often.
constexpr std::chrono::milliseconds kOwnerPoll{50};
// Questions to the bus itself, which answers at once.
constexpr int kBusCallTimeoutMs = 10000;
// An owner notes its bus a moment after it took the lock, once it is on one
// or found none. One that has neither appeared on the bus nor noted one by
// then cannot be reached (it could leave no note: something that is not a
// file stands at the name).
constexpr std::chrono::seconds kNoteWait{10};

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

// The folder's name on the bus, from what the lock is taken on: any path
// that reaches the folder gives the same name.
std::string folder_bus_name(const std::string& app_id, const struct stat& folder) {
  return fmt::format("{}.folder_{:x}_{:x}", app_id, static_cast<unsigned long long>(folder.st_dev),
                     static_cast<unsigned long long>(folder.st_ino));
}

bool alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// What the owner noted in the lock file: its pid and the id of its bus ("-"
// for none). Whatever the file holds, it may be a copy of another run's.
struct Note {
  pid_t pid = 0;
  std::string bus;
};

Note read_note(const fs::path& lock_file) {
  Note note;
  // Only a regular file holds a note; a FIFO planted at the name would wait
  // for a writer for ever.
  auto file = RegularFile::open(lock_file);
  if (!file.ok()) return note;
  char buf[256];
  const long n = file.read(buf, sizeof buf);
  if (n <= 0) return note;
  std::istringstream in(std::string(buf, static_cast<std::size_t>(n)));
  std::string pid_text;
  if (!std::getline(in, pid_text)) return note;
  long pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || end == pid_text.data() || pid <= 0) return note;
  note.pid = static_cast<pid_t>(pid);
  std::getline(in, note.bus);
  return note;
}

// The process holding the lock on `folder`, as the kernel lists it; 0 when
// it cannot tell.
pid_t kernel_lock_holder(const struct stat& folder) {
  std::ifstream in("/proc/locks");
  if (!in) return 0;
  const std::string want = fmt::format("{:02x}:{:02x}:{}", major(folder.st_dev), minor(folder.st_dev),
                                       static_cast<unsigned long long>(folder.st_ino));
  std::string line;
  while (std::getline(in, line)) {
    // "1: FLOCK  ADVISORY  WRITE 4711 fe:00:123 0 EOF"; waiters have "->" after the number.
    std::istringstream fields(line);
    std::string id, kind, advisory, mode, file;
    long pid = 0;
    if (!(fields >> id >> kind >> advisory >> mode >> pid >> file)) continue;
    if (kind == "FLOCK" && file == want && pid > 0) return static_cast<pid_t>(pid);
  }
  return 0;
}

// The holder of the folder's lock: the kernel's word, else the note's pid
// while that process lives.
pid_t lock_holder(const struct stat& folder, const Note& note) {
  if (pid_t pid = kernel_lock_holder(folder); pid > 0) return pid;
  return alive(note.pid) ? note.pid : 0;
}

// The unique name of `bus_name`'s owner on `bus`, empty when it has none.
std::string name_owner(GDBusConnection* bus, const std::string& bus_name) {
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetNameOwner", g_variant_new("(s)", bus_name.c_str()), G_VARIANT_TYPE("(s)"),
                                  G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) return "";
  const gchar* unique = nullptr;
  g_variant_get(reply, "(&s)", &unique);
  std::string owner = unique;
  g_variant_unref(reply);
  return owner;
}

pid_t connection_pid(GDBusConnection* bus, const std::string& unique) {
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetConnectionUnixProcessID", g_variant_new("(s)", unique.c_str()),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) return 0;
  guint32 value = 0;
  g_variant_get(reply, "(u)", &value);
  g_variant_unref(reply);
  return static_cast<pid_t>(value);
}

// Asks `owner` to activate and waits for its answer without a limit: a busy
// owner answers once its loop runs again, and the bus answers for one that
// ends first.
Status activate(GDBusConnection* bus, const std::string& owner, const std::string& bus_name) {
  GVariantBuilder platform;
  g_variant_builder_init(&platform, G_VARIANT_TYPE_VARDICT);
  BusError err;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, owner.c_str(), object_path(bus_name).c_str(), "org.freedesktop.Application", "Activate",
      g_variant_new("(a{sv})", &platform), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT, nullptr, &err.error);
  if (reply == nullptr) return AppError::framework(err.text());
  g_variant_unref(reply);
  return {};
}

void on_activate_signal(GApplication*, gpointer data) {
  auto& f = *static_cast<std::function<void()>*>(data);
  if (f) f();
}

// Only the folder's next holder takes the name, once this process has
// ended; the default would quit.
gboolean on_name_lost(GApplication*, gpointer) { return TRUE; }

}  // namespace

Result<Instance::Claim> Instance::claim(const std::string& name, const std::string& app_id, const fs::path& lock_file) {
  const fs::path folder = lock_file.parent_path();
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return AppError::io_errno(folder.string(), errno);
  struct stat st {};
  if (::fstat(dir, &st) != 0) {
    const int err = errno;
    ::close(dir);
    return AppError::io_errno(folder.string(), err);
  }
  const std::string bus_name = folder_bus_name(app_id, st);
  // A file system that locks only files open for writing (NFS) cannot lock
  // the folder: there the lock file decides, as far as a file can.
  int lock_fd = dir;
  bool on_file = false;
  for (;;) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) break;
    const int err = errno;
    if (err != EWOULDBLOCK && !on_file) {
      log_instance()->warn("{} cannot be locked ({}): {} decides which program owns it", folder.string(),
                           std::strerror(err), lock_file.string());
      ::close(dir);
      lock_fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (lock_fd < 0) return AppError::io_errno(lock_file.string(), errno);
      on_file = true;
      continue;
    }
    if (err != EWOULDBLOCK) {
      ::close(lock_fd);
      return AppError::io_errno((on_file ? lock_file : folder).string(), err);
    }
    lock_fd_ = lock_fd;
    auto handed = hand_over(name, bus_name, lock_file);
    lock_fd_ = -1;
    if (!handed) continue;  // its holder ended: the folder is ours to take
    ::close(lock_fd);
    if (!handed->ok()) log_instance()->error("{}", handed->error().message());
    return std::move(*handed);
  }
  lock_fd_ = lock_fd;
  // The note of a run before is gone at once; ours follows once we are on
  // the bus, where a later start looks for us.
  if (on_file) {
    (void)::fchmod(lock_fd, 0600);  // ours alone, whatever made it
    (void)::ftruncate(lock_fd, 0);
  } else {
    (void)::unlink(lock_file.c_str());
  }
  const std::string bus = register_on_bus(bus_name);
  const std::string note = std::to_string(::getpid()) + "\n" + bus + "\n";
  // Where the folder is locked the note is a file like any other of ours;
  // where the file holds the lock, it is written in place.
  Status noted = ok_status();
  if (!on_file)
    noted = write_file_atomically(lock_file, note);
  else if (::pwrite(lock_fd, note.data(), note.size(), 0) != static_cast<ssize_t>(note.size()))
    noted = AppError::io_errno(lock_file.string(), errno);
  if (!noted.ok())
    log_instance()->warn("Could not write the process id into {}: {}", lock_file.string(), noted.error().message());
  return Claim::Owner;
}

std::string Instance::register_on_bus(const std::string& bus_name) {
  // We hold the folder, so a process still named for it on the bus is one
  // that held it before and is ending: the name comes to us.
  GApplication* app = g_application_new(
      bus_name.c_str(), static_cast<GApplicationFlags>(G_APPLICATION_ALLOW_REPLACEMENT | G_APPLICATION_REPLACE));
  BusError err;
  if (!g_application_register(app, nullptr, &err.error)) {
    log_instance()->warn("Not registered on the session bus: {}", err.text());
    g_object_unref(app);
    return "-";
  }
  GDBusConnection* bus = g_application_get_dbus_connection(app);
  if (bus == nullptr) {
    log_instance()->info("No session bus: a later start on this data folder ends without showing this window");
    g_object_unref(app);
    return "-";
  }
  if (g_application_get_is_remote(app)) {
    log_instance()->warn(
        "{} is held by another process on this session bus: a later start on this data folder cannot reach this window",
        bus_name);
    g_object_unref(app);
    return "-";
  }
  app_ = app;
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate_signal), &activate_);
  g_signal_connect(app_, "name-lost", G_CALLBACK(on_name_lost), nullptr);
  const gchar* guid = g_dbus_connection_get_guid(bus);
  return guid != nullptr ? guid : "-";
}

std::optional<Result<Instance::Claim>> Instance::hand_over(const std::string& name, const std::string& bus_name,
                                                           const fs::path& lock_file) {
  struct stat locked {};
  (void)::fstat(lock_fd_, &locked);
  pid_t pid = lock_holder(locked, read_note(lock_file));
  auto refused = [&](const std::string& why) -> Result<Claim> {
    const std::string who = pid > 0 ? fmt::format(" (process {})", pid) : std::string();
    return AppError::framework(fmt::format(
        "{} is already running on this data folder{}, and it cannot be asked to show its window: {}", name, who, why));
  };
  BusError err;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.error);
  if (bus == nullptr) return refused("no session bus (" + err.text() + ")");
  const std::string our_bus = g_dbus_connection_get_guid(bus) != nullptr ? g_dbus_connection_get_guid(bus) : "";
  auto done = [&](Result<Claim> r) {
    g_object_unref(bus);
    return r;
  };
  // As long as the holder lives: it may be busy for minutes before it
  // answers on the bus, once it is there or has noted its bus.
  const auto asked = std::chrono::steady_clock::now();
  for (;;) {
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
      g_object_unref(bus);
      return std::nullopt;
    }
    if (const std::string owner = name_owner(bus, bus_name); !owner.empty()) {
      if (pid_t owner_pid = connection_pid(bus, owner); owner_pid > 0) pid = owner_pid;
      Status shown = activate(bus, owner, bus_name);
      if (shown.ok()) {
        log_instance()->info("{} is already running on this data folder (process {}): its window is shown", name, pid);
        return done(Claim::HandedOver);
      }
      // An owner that ended before it answered leaves the folder (or the
      // name) to another; one that is still there refused.
      if (name_owner(bus, bus_name) == owner) return done(refused(shown.error().message()));
      continue;
    }
    const Note note = read_note(lock_file);
    const pid_t holder = lock_holder(locked, note);
    if (holder > 0) pid = holder;
    // The holder's own note, written once it was on its bus or found none.
    const bool noted = holder > 0 && note.pid == holder && !note.bus.empty();
    if (noted && note.bus != our_bus) return done(refused("it is not on this session bus"));
    if (!noted && std::chrono::steady_clock::now() - asked >= kNoteWait)
      return done(refused("it is not on this session bus and noted no other in " + lock_file.string()));
    std::this_thread::sleep_for(kOwnerPoll);
  }
}

void Instance::on_activate(std::function<void()> f) { activate_ = std::move(f); }

}  // namespace tessaryn::framework
