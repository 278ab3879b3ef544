// The watcher's bounded channel of file events and the callback that fills
// it: what the inotify reader sends and the event processor receives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/runtime.h"

namespace tessaryn::ingestion {

inline constexpr std::size_t kWatchChannelCapacity = 1000;

// One message of the channel. The path is the watcher's own bytes.
struct FileChangeEvent {
  enum class Kind { Created, Modified, Deleted };
  Kind kind = Kind::Modified;
  std::filesystem::path path;

  // The variant name and the quoted path: Created("/a/b.txt").
  std::string debug_string() const;
  bool operator==(const FileChangeEvent&) const = default;
};

// One notification of the platform watcher: an error, or a change of some
// kind to a list of paths.
struct WatchNotification {
  enum class Kind { Create, Modify, Remove, Other };
  enum class Detail { Any, File, Folder, Content, Metadata, Name };
  std::optional<std::string> error;
  Kind kind = Kind::Other;
  Detail detail = Detail::Any;
  std::vector<std::filesystem::path> paths;

  // Modify(Name), Create(Folder)...
  std::string kind_debug() const;
};

// Why a watched folder that was deleted or moved away is not watched.
inline constexpr std::string_view kWatchedFolderGone = "File watcher error: The folder is gone and no longer watched";
// Why a configured folder was not watched when watching started.
inline constexpr std::string_view kFolderNotWatched = "File watcher error: The folder is not watched";

// What the three events cannot say: events were lost (rescan the trees that
// still exist), or folders left the watched trees whole, so the files that
// were in them send nothing.
struct WatchResync {
  bool rescan = false;
  std::vector<std::filesystem::path> roots;         // the watched folders, for a rescan
  std::vector<std::filesystem::path> gone_folders;  // folders moved away
  std::vector<std::filesystem::path> lost_roots;    // watched folders deleted or moved: no longer watched

  bool empty() const { return !rescan && gone_folders.empty() && lost_roots.empty(); }
};

namespace detail {

struct QueuedEvent {
  FileChangeEvent event;
  std::uint64_t seq = 0;
};

// Shared by the two ends of one channel.
class WatchLink {
 public:
  void set_roots(std::vector<std::filesystem::path> roots);
  // Returns true when this asks for a rescan that was not asked already.
  bool request_rescan();
  void folder_gone(std::filesystem::path folder);
  void root_lost(std::filesystem::path folder);
  WatchResync take();
  void set_waker(std::function<void()> waker);

  // Highest sequence number the receiver has taken.
  std::atomic<std::uint64_t> received{0};

 private:
  void wake();
  std::mutex mu_;
  std::vector<std::filesystem::path> roots_;
  bool rescan_ = false;
  std::vector<std::filesystem::path> gone_;
  std::vector<std::filesystem::path> lost_;
  std::function<void()> waker_;
};

}  // namespace detail

// The callback's sending handle. A created or modified event for a path is
// dropped while an equal one for that path still waits unreceived in the
// channel: the receiver stamps the time it takes an event, so this only ever
// lengthens a quiet period, and one big write is one slot, not hundreds.
class EventSender {
 public:
  enum class Outcome { Sent, Coalesced, Full, Closed };

  EventSender(runtime::Sender<detail::QueuedEvent> tx, std::shared_ptr<detail::WatchLink> link);
  Outcome send(FileChangeEvent event);
  detail::WatchLink& link() { return *link_; }

 private:
  struct Last {
    std::uint64_t seq;
    FileChangeEvent::Kind kind;
  };
  runtime::Sender<detail::QueuedEvent> tx_;
  std::shared_ptr<detail::WatchLink> link_;
  std::uint64_t next_seq_ = 1;
  std::unordered_map<std::string, Last> last_;
};

// The receiving end, taken by the one event processor.
class WatchReceiver {
 public:
  WatchReceiver(runtime::Receiver<detail::QueuedEvent> rx, std::shared_ptr<detail::WatchLink> link);
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  // The next event; nothing once every sender is gone and the channel is empty.
  std::optional<FileChangeEvent> recv();
  runtime::RecvStatus recv_for(std::chrono::steady_clock::duration timeout, FileChangeEvent& out);
  std::optional<FileChangeEvent> try_recv();

  // Rescans and vanished folders asked for since the last call.
  WatchResync take_resync();
  // Called (from the watcher's thread) whenever a resync is asked for.
  void set_waker(std::function<void()> waker);

 private:
  std::optional<FileChangeEvent> take(std::optional<detail::QueuedEvent> q);
  runtime::Receiver<detail::QueuedEvent> rx_;
  std::shared_ptr<detail::WatchLink> link_;
};

// A fresh channel of `capacity` events.
std::pair<EventSender, WatchReceiver> make_watch_channel(std::size_t capacity = kWatchChannelCapacity);

// Turns one notification into events for the files of a known type and puts
// them on the channel without waiting. Runs on the watcher's own thread.
void on_watch_event(EventSender& sender, const WatchNotification& notification);

// The text of an inotify failure, naming the kernel limit where one is hit.
std::string watch_error_reason(int err);

}  // namespace tessaryn::ingestion
