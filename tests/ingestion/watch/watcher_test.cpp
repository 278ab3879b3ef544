#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "ingestion/watch/file_watcher.h"
#include "ingestion/watch/watch_support.h"
#include "ingestion/watch/watch_tree.h"
#include "support/temp_dir.h"
#include "util/log.h"
#include "util/path_text.h"

namespace tessaryn::ingestion {
namespace {

using namespace tessaryn::testing;
using Kind = FileChangeEvent::Kind;
using NKind = WatchNotification::Kind;
using NDetail = WatchNotification::Detail;

class LogAll : public ::testing::Test {
 protected:
  LogAll() { log::set_filter(*log::Filter::parse("debug")); }
  ~LogAll() override { log::set_filter(log::Filter::default_filter()); }
};

// Takes events until `pred` holds for what was taken.
std::vector<FileChangeEvent> take_until(WatchReceiver& rx,
                                        const std::function<bool(const std::vector<FileChangeEvent>&)>& pred,
                                        Clock::duration timeout = 20s) {
  std::vector<FileChangeEvent> got;
  const auto end = Clock::now() + timeout;
  while (!pred(got) && Clock::now() < end) {
    FileChangeEvent ev;
    if (rx.recv_for(50ms, ev) == runtime::RecvStatus::Ok) got.push_back(ev);
  }
  return got;
}

// Everything that arrives within `quiet` of the last event.
std::vector<FileChangeEvent> take_settled(WatchReceiver& rx, Clock::duration quiet = 300ms) {
  std::vector<FileChangeEvent> got;
  FileChangeEvent ev;
  while (rx.recv_for(quiet, ev) == runtime::RecvStatus::Ok) got.push_back(ev);
  return got;
}

bool has(const std::vector<FileChangeEvent>& evs, Kind kind, const fs::path& p) {
  return std::find(evs.begin(), evs.end(), FileChangeEvent{kind, p}) != evs.end();
}

bool mentions(const std::vector<FileChangeEvent>& evs, const fs::path& p) {
  return std::any_of(evs.begin(), evs.end(), [&](const FileChangeEvent& e) { return e.path == p; });
}

WatchNotification change(NKind kind, NDetail detail, std::vector<fs::path> paths) {
  WatchNotification n;
  n.kind = kind;
  n.detail = detail;
  n.paths = std::move(paths);
  return n;
}

// --- the callback ----------------------------------------------------------

TEST_F(LogAll, CallbackSendsKnownTypesOnly) {
  struct Case {
    NKind kind;
    NDetail detail;
    std::vector<fs::path> paths;
    std::vector<FileChangeEvent> sent;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {NKind::Create,
       NDetail::File,
       {"/d/REPORT.PDF"},
       {{Kind::Created, "/d/REPORT.PDF"}},
       "File created: \"/d/REPORT.PDF\""},
      {NKind::Create, NDetail::File, {"/d/a.zip"}, {}, "Skipping unknown file type: \"/d/a.zip\""},
      {NKind::Remove, NDetail::File, {"/d/a.zip"}, {}, "Skipping unknown file type"},
      {NKind::Create, NDetail::Folder, {"/d/sub"}, {}, "File: \"/d/sub\", ext: , type: Unknown"},
      {NKind::Modify, NDetail::Content, {"/d/a.md"}, {{Kind::Modified, "/d/a.md"}}, "File modified: \"/d/a.md\""},
      {NKind::Modify, NDetail::Metadata, {"/d/a.md"}, {{Kind::Modified, "/d/a.md"}}, "type: Markdown"},
      {NKind::Modify,
       NDetail::Name,
       {"/d/old.txt", "/d/new.txt"},
       {{Kind::Modified, "/d/old.txt"}, {Kind::Modified, "/d/new.txt"}},
       "File modified: \"/d/new.txt\""},
      {NKind::Remove,
       NDetail::File,
       {"/d/clip.MP4"},
       {{Kind::Deleted, "/d/clip.MP4"}},
       "File removed: \"/d/clip.MP4\""},
      {NKind::Other, NDetail::Any, {"/d/a.txt"}, {}, "File: \"/d/a.txt\", ext: txt, type: Text"},
      {NKind::Create,
       NDetail::File,
       {"/d/1.txt", "/d/2.zip", "/d/3.png"},
       {{Kind::Created, "/d/1.txt"}, {Kind::Created, "/d/3.png"}},
       "type: Image"},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = make_watch_channel();
    log::Capture cap;
    on_watch_event(tx, change(c.kind, c.detail, c.paths));
    std::vector<FileChangeEvent> got;
    while (auto ev = rx.try_recv()) got.push_back(*ev);
    EXPECT_EQ(got, c.sent) << c.paths.front();
    EXPECT_GE(count_lines(cap, c.logged), 1) << c.logged << "\n" << cap.text();
  }
}

TEST_F(LogAll, CallbackLogsWatchErrorsAndSendsNothing) {
  auto [tx, rx] = make_watch_channel();
  log::Capture cap;
  WatchNotification n;
  n.error = "read failed: boom";
  on_watch_event(tx, n);
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_EQ(count_lines(cap, "Watch error: read failed: boom"), 1);
}

TEST(EventDebugText, QuotesAndEscapes) {
  EXPECT_EQ((FileChangeEvent{Kind::Created, "/a/b.txt"}.debug_string()), "Created(\"/a/b.txt\")");
  EXPECT_EQ(quoted_path("/a/say \"hi\"\\x.txt"), "\"/a/say \\\"hi\\\"\\\\x.txt\"");
  EXPECT_EQ(quoted_path(std::string("/a/new\nline.txt")), "\"/a/new\\nline.txt\"");
  EXPECT_EQ(quoted_path(std::string("/a/bad\xff.txt")), "\"/a/bad\\xff.txt\"");
  EXPECT_EQ(quoted_path("/a/caf\u00e9.txt"), "\"/a/caf\u00e9.txt\"");
  EXPECT_EQ(path_text(std::string("/a/bad\xff.txt")), "/a/bad\uFFFD.txt");
  EXPECT_FALSE(has_exact_text(std::string("/a/bad\xff.txt")));
}

TEST(WatchErrors, NameTheKernelLimits) {
  EXPECT_EQ(watch_error_reason(ENOSPC), "inotify watch limit reached (fs.inotify.max_user_watches)");
  EXPECT_EQ(watch_error_reason(EMFILE), "inotify instance limit reached (fs.inotify.max_user_instances)");
  EXPECT_EQ(watch_error_reason(ENOENT), "No such file or directory");
}

TEST_F(LogAll, FullChannelDropsEventsAndAsksForARescan) {
  auto [tx, rx] = make_watch_channel();
  for (int i = 0; i < 1000; ++i)
    on_watch_event(tx, change(NKind::Create, NDetail::File, {"/d/" + std::to_string(i) + ".txt"}));
  log::Capture cap;
  on_watch_event(tx, change(NKind::Create, NDetail::File, {"/d/late.txt"}));
  EXPECT_EQ(count_lines(cap,
                        "Watcher event queue full, dropping event: Created(\"/d/late.txt\"). Consider increasing "
                        "channel capacity."),
            1);
  WatchResync r = rx.take_resync();
  EXPECT_TRUE(r.rescan);
  // Once the processor took some, events are accepted again.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rx.try_recv().has_value());
  on_watch_event(tx, change(NKind::Create, NDetail::File, {"/d/later.txt"}));
  std::vector<FileChangeEvent> rest;
  while (auto ev = rx.try_recv()) rest.push_back(*ev);
  ASSERT_EQ(rest.size(), 991u);
  EXPECT_EQ(rest.back(), (FileChangeEvent{Kind::Created, "/d/later.txt"}));
  EXPECT_FALSE(rx.take_resync().rescan);
}

TEST_F(LogAll, ReceiverGoneIsLoggedPerEvent) {
  auto [tx, rx] = make_watch_channel();
  { auto gone = std::move(rx); }
  log::Capture cap;
  on_watch_event(tx, change(NKind::Create, NDetail::File, {"/d/a.txt", "/d/b.txt"}));
  EXPECT_EQ(count_lines(cap, "Watcher event channel closed unexpectedly"), 2);
}

TEST(Coalescing, ChangesWaitingForTheSamePathTakeOneSlot) {
  auto [tx, rx] = make_watch_channel(8);
  EXPECT_EQ(tx.send({Kind::Created, "/d/a.txt"}), EventSender::Outcome::Sent);
  for (int i = 0; i < 135; ++i) EXPECT_EQ(tx.send({Kind::Modified, "/d/a.txt"}), EventSender::Outcome::Coalesced);
  EXPECT_EQ(tx.send({Kind::Modified, "/d/b.txt"}), EventSender::Outcome::Sent);
  // A removal is never folded into a change, nor a change after it.
  EXPECT_EQ(tx.send({Kind::Deleted, "/d/a.txt"}), EventSender::Outcome::Sent);
  EXPECT_EQ(tx.send({Kind::Deleted, "/d/a.txt"}), EventSender::Outcome::Coalesced);
  EXPECT_EQ(tx.send({Kind::Created, "/d/a.txt"}), EventSender::Outcome::Sent);
  std::vector<FileChangeEvent> got;
  while (auto ev = rx.try_recv()) got.push_back(*ev);
  EXPECT_EQ(got, (std::vector<FileChangeEvent>{{Kind::Created, "/d/a.txt"},
                                               {Kind::Modified, "/d/b.txt"},
                                               {Kind::Deleted, "/d/a.txt"},
                                               {Kind::Created, "/d/a.txt"}}));
  // Taken: the next change counts again.
  EXPECT_EQ(tx.send({Kind::Modified, "/d/a.txt"}), EventSender::Outcome::Sent);
}

// --- inotify ---------------------------------------------------------------

class Watcher : public LogAll {
 protected:
  void SetUp() override {
    root = tmp.path() / "docs";
    fs::create_directories(root);
    auto made = FileWatcher::create();
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    watcher = std::move(made.value().first);
    rx.emplace(std::move(made.value().second));
  }
  TempDir tmp{"tessaryn-watch"};
  fs::path root;
  std::unique_ptr<FileWatcher> watcher;
  std::optional<WatchReceiver> rx;
};

TEST_F(Watcher, FileCreatedWrittenAndRemoved) {
  ASSERT_TRUE(watcher->watch(root).ok());
  const fs::path a = root / "a.txt";
  write_file(a, "hello");
  auto got = take_until(*rx, [&](auto& e) { return has(e, Kind::Created, a); });
  EXPECT_EQ(got.front(), (FileChangeEvent{Kind::Created, a}));
  take_settled(*rx);
  append_file(a, " again");
  got = take_until(*rx, [&](auto& e) { return has(e, Kind::Modified, a); });
  EXPECT_TRUE(has(got, Kind::Modified, a));
  fs::remove(a);
  got = take_until(*rx, [&](auto& e) { return has(e, Kind::Deleted, a); });
  EXPECT_TRUE(has(got, Kind::Deleted, a));
  write_file(root / "b.zip", "x");
  fs::create_directory(root / "plain");
  EXPECT_TRUE(take_settled(*rx).empty());
}

TEST_F(Watcher, FoldersBelowAndFoldersThatAppearLater) {
  fs::create_directories(root / "x" / "y");
  ASSERT_TRUE(watcher->watch(root).ok());
  EXPECT_EQ(watcher->watch_count(), 3u);
  write_file(root / "x" / "y" / "deep.md", "d");
  auto got = take_until(*rx, [&](auto& e) { return has(e, Kind::Created, root / "x" / "y" / "deep.md"); });
  EXPECT_TRUE(has(got, Kind::Created, root / "x" / "y" / "deep.md"));

  // A tree made in one go: its files exist before its watches do, and the
  // scan after each watch finds them.
  const fs::path made = root / "n1" / "n2" / "n3";
  fs::create_directories(made);
  write_file(made / "f.txt", "f");
  got = take_until(*rx, [&](auto& e) { return mentions(e, made / "f.txt"); });
  EXPECT_TRUE(mentions(got, made / "f.txt"));
  EXPECT_TRUE(eventually([&] { return watcher->watch_count() == 6u; }));
  take_settled(*rx);
  write_file(made / "g.txt", "g");
  got = take_until(*rx, [&](auto& e) { return has(e, Kind::Created, made / "g.txt"); });
  EXPECT_TRUE(has(got, Kind::Created, made / "g.txt"));
}

TEST_F(Watcher, MovesAndRenames) {
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(root / "sub");
  ASSERT_TRUE(watcher->watch(root).ok());

  struct Case {
    std::string what;
    std::function<void()> act;
    std::vector<FileChangeEvent> expect;
    std::vector<fs::path> absent;
  };
  const std::vector<Case> cases = {
      {"move in",
       [&] {
         write_file(outside / "in.txt", "i");
         fs::rename(outside / "in.txt", root / "in.txt");
       },
       {{Kind::Created, root / "in.txt"}},
       {}},
      {"move within",
       [&] { fs::rename(root / "in.txt", root / "sub" / "moved.txt"); },
       {{Kind::Modified, root / "in.txt"}, {Kind::Modified, root / "sub" / "moved.txt"}},
       {}},
      {"move out",
       [&] { fs::rename(root / "sub" / "moved.txt", outside / "gone.txt"); },
       {{Kind::Deleted, root / "sub" / "moved.txt"}},
       {}},
      {"rename to an unknown type",
       [&] {
         write_file(root / "k.md", "k");
         take_settled(*rx);
         fs::rename(root / "k.md", root / "k.bak");
       },
       {{Kind::Deleted, root / "k.md"}},
       {root / "k.bak"}},
      {"editor save",
       [&] {
         write_file(root / "note.md", "v1");
         take_settled(*rx);
         write_file(root / ".note.md.swp", "v2");
         fs::rename(root / ".note.md.swp", root / "note.md");
       },
       {{Kind::Modified, root / "note.md"}},
       {}},
  };
  for (const auto& c : cases) {
    take_settled(*rx, 100ms);
    c.act();
    auto got = take_settled(*rx);
    for (const auto& e : c.expect) EXPECT_TRUE(has(got, e.kind, e.path)) << c.what << ": " << e.debug_string();
    for (const auto& p : c.absent) EXPECT_FALSE(mentions(got, p)) << c.what << ": " << p;
  }
}

TEST_F(Watcher, FolderMovedInWithinAndOut) {
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside / "pack");
  write_file(outside / "pack" / "one.txt", "1");
  write_file(outside / "pack" / "two.pdf", "2");
  fs::create_directories(root / "inner");
  ASSERT_TRUE(watcher->watch(root).ok());

  fs::rename(outside / "pack", root / "pack");
  auto got = take_settled(*rx);
  EXPECT_TRUE(has(got, Kind::Created, root / "pack" / "one.txt"));
  EXPECT_TRUE(has(got, Kind::Created, root / "pack" / "two.pdf"));
  EXPECT_EQ(watcher->watch_count(), 3u);

  // Within the tree the watch follows; the files show up under their new names.
  fs::rename(root / "pack", root / "inner" / "pack");
  got = take_settled(*rx);
  EXPECT_TRUE(has(got, Kind::Modified, root / "inner" / "pack" / "one.txt"));
  EXPECT_TRUE(has(got, Kind::Modified, root / "inner" / "pack" / "two.pdf"));
  write_file(root / "inner" / "pack" / "three.txt", "3");
  got = take_until(*rx, [&](auto& e) { return has(e, Kind::Created, root / "inner" / "pack" / "three.txt"); });
  EXPECT_TRUE(has(got, Kind::Created, root / "inner" / "pack" / "three.txt"));
  take_settled(*rx);

  // Out of the tree: its files send nothing, so the folder is reported apart.
  fs::rename(root / "inner" / "pack", outside / "pack");
  EXPECT_TRUE(eventually([&] { return watcher->watch_count() == 2u; }, 5s));
  WatchResync r = rx->take_resync();
  ASSERT_EQ(r.gone_folders.size(), 1u);
  EXPECT_EQ(r.gone_folders[0], root / "inner" / "pack");
  write_file(outside / "pack" / "after.txt", "a");
  EXPECT_FALSE(mentions(take_settled(*rx), outside / "pack" / "after.txt"));
}

// The files of a folder that comes into the tree or moves within it are
// listed where the watches are placed: at any depth, hidden ones and names
// that are not UTF-8 too; a link to a folder is neither watched nor listed.
TEST_F(Watcher, FolderComingInListsItsFilesButNoneBehindALink) {
  const fs::path outside = tmp.path() / "outside";
  const fs::path pack = outside / "pack";
  const std::vector<fs::path> names = {"top.txt", ".hidden.md", fs::path("a") / "b" / "deep.md",
                                       std::string("odd\xff.txt"), fs::path(std::string("dir\xfe")) / "in.md"};
  for (const auto& n : names) {
    fs::create_directories((pack / n).parent_path());
    write_file(pack / n, "x");
  }
  fs::create_directories(outside / "linked");
  write_file(outside / "linked" / "behind.md", "l");
  fs::create_directory_symlink(outside / "linked", pack / "link");
  fs::create_directories(root / "inner");
  ASSERT_TRUE(watcher->watch(root).ok());

  struct Case {
    const char* what;
    fs::path from, to;
    Kind kind;
  };
  for (const auto& c : {Case{"came in", pack, root / "pack", Kind::Created},
                        Case{"moved within", root / "pack", root / "inner" / "pack", Kind::Modified}}) {
    take_settled(*rx, 100ms);
    fs::rename(c.from, c.to);
    auto got = take_settled(*rx);
    for (const auto& n : names) EXPECT_TRUE(has(got, c.kind, c.to / n)) << c.what << ": " << n;
    EXPECT_FALSE(mentions(got, c.to / "link" / "behind.md")) << c.what;
    // The tree, inner, the pack and its folders a, a/b and the odd one.
    EXPECT_EQ(watcher->watch_count(), 6u) << c.what;
  }
}

// Folders the watch limit kept unwatched move with a watched folder and leave
// the count when they are deleted or moved out.
TEST_F(Watcher, FoldersKeptUnwatchedByTheLimitFollowTheirFolder) {
  fs::create_directories(root / "a");
  ASSERT_TRUE(watcher->watch(root).ok());
  struct Limit {
    Limit() { limit_watches_for_tests(2); }
    ~Limit() { limit_watches_for_tests(std::numeric_limits<std::size_t>::max()); }
  } limit;
  const std::string one =
      "File watcher error: Only partly watched, 1 folder below it could not be watched: "
      "inotify watch limit reached (fs.inotify.max_user_watches): " +
      root.string();
  auto partly = [&] { return watcher->partly_watched(root); };
  fs::create_directory(root / "a" / "u");
  ASSERT_TRUE(eventually([&] { return partly() == one; }, 5s));

  fs::rename(root / "a", root / "b");
  take_settled(*rx);
  EXPECT_EQ(partly(), one);
  fs::remove(root / "b" / "u");
  EXPECT_TRUE(eventually([&] { return !partly(); }, 5s)) << partly().value_or("");

  fs::create_directory(root / "b" / "v");
  ASSERT_TRUE(eventually([&] { return partly() == one; }, 5s));
  fs::rename(root / "b", tmp.path() / "b");
  EXPECT_TRUE(eventually([&] { return !partly(); }, 5s)) << partly().value_or("");
}

TEST_F(Watcher, OneTreeForEquivalentTextsUntilEachIsUnwatched) {
  ASSERT_TRUE(watcher->watch(root).ok());
  const fs::path slash = root.native() + "/";
  ASSERT_TRUE(watcher->watch(slash).ok());
  EXPECT_EQ(watcher->watch_count(), 1u);
  write_file(root / "once.txt", "1");
  auto got = take_settled(*rx);
  EXPECT_EQ(std::count(got.begin(), got.end(), FileChangeEvent{Kind::Created, root / "once.txt"}), 1);

  ASSERT_TRUE(watcher->unwatch(slash).ok());
  write_file(root / "still.txt", "2");
  EXPECT_TRUE(mentions(take_settled(*rx), root / "still.txt"));
  ASSERT_TRUE(watcher->unwatch(root).ok());
  EXPECT_EQ(watcher->watch_count(), 0u);
  write_file(root / "after.txt", "3");
  EXPECT_TRUE(take_settled(*rx).empty());
  // Not watched: nothing to stop.
  EXPECT_TRUE(watcher->unwatch(tmp.path() / "never").ok());
}

TEST_F(Watcher, OverlappingTreesShareWatches) {
  fs::create_directories(root / "inner" / "deeper");
  ASSERT_TRUE(watcher->watch(root).ok());
  ASSERT_TRUE(watcher->watch(root / "inner").ok());
  EXPECT_EQ(watcher->watch_count(), 3u);
  ASSERT_TRUE(watcher->unwatch(root).ok());
  EXPECT_EQ(watcher->watch_count(), 2u);
  write_file(root / "inner" / "deeper" / "x.txt", "x");
  EXPECT_TRUE(mentions(take_settled(*rx), root / "inner" / "deeper" / "x.txt"));
  write_file(root / "top.txt", "t");
  EXPECT_FALSE(mentions(take_settled(*rx), root / "top.txt"));
}

TEST_F(Watcher, SymlinkedRootIsFollowedLinksBelowAreNot) {
  const fs::path real = tmp.path() / "real";
  fs::create_directories(real / "sub");
  const fs::path link = tmp.path() / "link";
  fs::create_directory_symlink(real, link);
  // A loop inside the tree and a link to a folder outside it.
  fs::create_directory_symlink(real, real / "sub" / "loop");
  fs::create_directory_symlink(root, real / "elsewhere");
  ASSERT_TRUE(watcher->watch(link).ok());
  EXPECT_EQ(watcher->watch_count(), 2u);
  write_file(real / "sub" / "a.txt", "a");
  auto got = take_until(*rx, [&](auto& e) { return has(e, Kind::Created, link / "sub" / "a.txt"); });
  EXPECT_TRUE(has(got, Kind::Created, link / "sub" / "a.txt"));
  write_file(root / "not-watched.txt", "n");
  EXPECT_FALSE(mentions(take_settled(*rx), root / "not-watched.txt"));
}

TEST_F(Watcher, WatchedFolderDeletedWhileWatched) {
  fs::create_directories(root / "sub");
  write_file(root / "sub" / "a.txt", "a");
  ASSERT_TRUE(watcher->watch(root).ok());
  fs::remove_all(root);
  auto got = take_until(*rx, [&](auto& e) { return has(e, Kind::Deleted, root / "sub" / "a.txt"); });
  EXPECT_TRUE(has(got, Kind::Deleted, root / "sub" / "a.txt"));
  EXPECT_TRUE(eventually([&] { return watcher->watch_count() == 0u; }, 5s));
  EXPECT_TRUE(watcher->unwatch(root).ok());
  // Made again and watched again.
  fs::create_directories(root);
  ASSERT_TRUE(watcher->watch(root).ok());
  write_file(root / "b.txt", "b");
  EXPECT_TRUE(mentions(take_settled(*rx), root / "b.txt"));
}

TEST_F(Watcher, NamesAreKeptAsBytes) {
  ASSERT_TRUE(watcher->watch(root).ok());
  const fs::path newline = root / std::string("two\nlines.txt");
  const fs::path invalid = root / std::string("bad\xff\xfe.md");
  write_file(newline, "n");
  write_file(invalid, "i");
  auto got = take_settled(*rx);
  EXPECT_TRUE(has(got, Kind::Created, newline));
  EXPECT_TRUE(has(got, Kind::Created, invalid));
}

TEST_F(Watcher, RootsThatCannotBeWatched) {
  auto missing = watcher->watch(tmp.path() / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            "File watcher error: No such file or directory: " + (tmp.path() / "missing").string());
  write_file(tmp.path() / "file.txt", "f");
  auto file = watcher->watch(tmp.path() / "file.txt");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().kind(), ErrorKind::Other);
  EXPECT_EQ(watcher->watch_count(), 0u);
}

TEST_F(Watcher, BigWriteWaitingForTheProcessorIsOneEvent) {
  ASSERT_TRUE(watcher->watch(root).ok());
  const fs::path big = root / "big.txt";
  {
    std::ofstream out(big, std::ios::binary);
    const std::string block(64 * 1024, 'x');
    for (int i = 0; i < 180; ++i) {
      out << block;
      out.flush();
    }
  }
  // Nothing was taken while it was written: one slot for the whole file.
  std::this_thread::sleep_for(300ms);
  auto got = take_settled(*rx);
  EXPECT_EQ(got, (std::vector<FileChangeEvent>{{Kind::Created, big}}));
}

TEST_F(Watcher, KernelQueueOverflowAsksForARescan) {
  ASSERT_TRUE(watcher->watch(root).ok());
  {
    auto hold = watcher->pause_events();
    // Far more events than the kernel keeps (16384 by default); two files
    // in turn, since the kernel folds an event equal to the one before.
    std::ofstream a(root / "noisy-a.txt", std::ios::binary);
    std::ofstream b(root / "noisy-b.txt", std::ios::binary);
    for (int i = 0; i < 20000; ++i) {
      a << 'x';
      a.flush();
      b << 'y';
      b.flush();
    }
  }
  EXPECT_TRUE(eventually([&] {
    WatchResync r = rx->take_resync();
    return r.rescan && r.roots == std::vector<fs::path>{root};
  }));
}

// A folder the watcher may not read: run as an unprivileged user, since root
// reads everything.
TEST_F(Watcher, UnreadableFolderBelowTheRootIsAWarning) {
  if (const char* child = std::getenv("TESSARYN_WATCH_CHILD")) {
    const fs::path tree = child;
    log::Capture cap;
    ASSERT_TRUE(watcher->watch(tree).ok());
    EXPECT_EQ(count_lines(cap, "Could not watch folder \"" + (tree / "locked").string() + "\": Permission denied"), 1)
        << cap.text();
    write_file(tree / "open" / "a.txt", "a");
    EXPECT_TRUE(mentions(take_settled(*rx), tree / "open" / "a.txt"));
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  // The other user must reach the tree and make its own temporary folder,
  // whatever the run's own TMPDIR lets others do: both live under /tmp.
  TempDir shared("tessaryn-watch-shared", "/tmp");
  ::chmod(shared.path().c_str(), 0755);
  const fs::path child_tmp = shared.path() / "tmp";
  fs::create_directories(child_tmp);
  ::chmod(child_tmp.c_str(), 0777);
  const fs::path tree = shared.path() / "tree";
  fs::create_directories(tree / "open");
  fs::create_directories(tree / "locked");
  ::chmod(tree.c_str(), 0777);
  ::chmod((tree / "open").c_str(), 0777);
  ::chmod((tree / "locked").c_str(), 0);
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  const std::string cmd = "TMPDIR='" + child_tmp.string() + "' TESSARYN_WATCH_CHILD='" + tree.string() +
                          "' setpriv --reuid=65534 --regid=65534 --clear-groups '" + self +
                          "' --gtest_filter=Watcher.UnreadableFolderBelowTheRootIsAWarning > '" +
                          (tmp.path() / "child.log").string() + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream log_in(tmp.path() / "child.log");
  std::string out((std::istreambuf_iterator<char>(log_in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace tessaryn::ingestion
