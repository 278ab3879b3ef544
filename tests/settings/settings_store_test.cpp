// Saving settings and the API key against a real Secret Service (run under
// scripts/with-services.sh): the key's sources in order, the saved forms, a
// save killed half-way, and a save with no Secret Service at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings.h"
#include "support/socket_dir.h"
#include "util/file.h"
#include "util/id.h"
#include "util/log.h"

extern char** environ;

namespace tessaryn {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFileWithKey =
    "{\"gemini_api_key\":\"file-key\",\"embedding_model\":\"m\",\"ingestion_model\":\"m\",\"reasoning_model\":\"m\","
    "\"chunk_size\":300,\"chunk_overlap\":30,\"max_context_chunks\":5,\"video_segment_duration\":60,"
    "\"keyframe_interval\":0.5,\"theme\":\"dark\"}";

struct Child {
  int status = -1;
  std::string out;
};

// Runs the helper with the given environment changes (an empty value unsets).
// `on_ready` runs once the child has printed its first line.
Child run_child(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
                const std::function<void(pid_t)>& on_ready = nullptr) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& [k, v] : env) replaced = replaced || entry.rfind(k + "=", 0) == 0;
    if (!replaced) envs.push_back(entry);
  }
  for (const auto& [k, v] : env) {
    if (!v.empty()) envs.push_back(k + "=" + v);
  }
  std::vector<char*> envp, argv;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = SETTINGS_CHILD;
  argv.push_back(exe.data());
  std::vector<std::string> args_copy = args;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);

  Child child;
  char buf[4096];
  bool ready = false;
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    child.out.append(buf, static_cast<std::size_t>(n));
    if (!ready && on_ready && child.out.find('\n') != std::string::npos) {
      ready = true;
      on_ready(pid);
    }
  }
  close(fds[0]);
  waitpid(pid, &child.status, 0);
  return child;
}

// The child's own lines, without the log lines that go to the same output.
// The names in a folder.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::vector<std::string> printed_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; at < out.size(); at = end + 1) {
    end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    if (!line.empty() && line.find(" tessaryn_lib::") == std::string::npos) lines.push_back(line);
  }
  return lines;
}

const std::vector<std::pair<std::string, std::string>> kNoStore = {
    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessaryn-bus"}, {"DISPLAY", ""}};

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tessaryn-settings-" + uuid_v4());
    fs::create_directories(dir_);
    unsetenv("GEMINI_API_KEY");
    auto probe = store_.read();
    ASSERT_TRUE(probe.ok()) << "needs a Secret Service (run under scripts/with-services.sh): "
                            << probe.error().to_string();
    ASSERT_FALSE(probe->has_value());
  }
  void TearDown() override {
    unsetenv("GEMINI_API_KEY");
    (void)store_.remove();
    fs::remove_all(dir_);
  }

  void write_file(const std::string& text) { std::ofstream(dir_ / "settings.json", std::ios::binary) << text; }
  std::string file() const { return read_file(dir_ / "settings.json").value_or("<none>"); }
  std::optional<std::string> stored() const { return store_.read().value(); }
  Settings load() { return load_settings(dir_, store_); }
  // Changes the one record of the run, as the commands do, then saves it.
  Status save(Settings s) {
    shared_.write([&](Settings& r) { r = std::move(s); });
    return save_settings(dir_, shared_, store_);
  }
  static bool logged_env(const log::Capture& cap) {
    return cap.text().find("Using GEMINI_API_KEY from environment variable") != std::string::npos;
  }

  fs::path dir_;
  platform::SecretStore store_{"test-" + uuid_v4()};
  SharedSettings shared_;
};

TEST_F(KeyringTest, StoreEntryLifecycle) {
  ASSERT_TRUE(store_.write("first").ok());
  EXPECT_EQ(stored(), "first");
  ASSERT_TRUE(store_.write("second").ok());
  EXPECT_EQ(stored(), "second");

  // The entry sits in the desktop's keyring under our schema.
  std::string cmd =
      "secret-tool lookup xdg:schema " + std::string(platform::kSecretSchemaName) + " entry " + store_.entry();
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  std::size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  EXPECT_EQ(std::string(buf, n), "second");

  ASSERT_TRUE(store_.write("").ok());
  EXPECT_EQ(stored(), std::optional<std::string>(""));
  ASSERT_TRUE(store_.remove().ok());
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_TRUE(store_.remove().ok());
}

TEST_F(KeyringTest, KeySourcesInOrder) {
  // Store, then file, then the environment.
  write_file(kFileWithKey);
  setenv("GEMINI_API_KEY", "env-key", 1);
  ASSERT_TRUE(store_.write("store-key").ok());
  {
    log::Capture cap;
    Settings s = load();
    EXPECT_EQ(s.gemini_api_key, "store-key");
    EXPECT_EQ(s.chunk_size, 300u);
    EXPECT_FALSE(logged_env(cap));
  }
  ASSERT_TRUE(store_.remove().ok());
  {
    log::Capture cap;
    EXPECT_EQ(load().gemini_api_key, "file-key");
    EXPECT_FALSE(logged_env(cap));
  }
  fs::remove(dir_ / "settings.json");
  {
    log::Capture cap;
    EXPECT_EQ(load().gemini_api_key, "env-key");
    EXPECT_TRUE(logged_env(cap)) << cap.text();
  }
  setenv("GEMINI_API_KEY", "", 1);
  EXPECT_EQ(load().gemini_api_key, std::optional<std::string>(""));
  unsetenv("GEMINI_API_KEY");
  EXPECT_EQ(load().gemini_api_key, std::nullopt);

  // An empty stored key is a key: the variable is not looked at.
  setenv("GEMINI_API_KEY", "env-key", 1);
  ASSERT_TRUE(store_.write("").ok());
  EXPECT_EQ(load().gemini_api_key, std::optional<std::string>(""));
}

TEST_F(KeyringTest, KeyFromFileMovesToTheStoreOnSave) {
  write_file(kFileWithKey);
  Settings s = load();
  ASSERT_EQ(s.gemini_api_key, "file-key");
  ASSERT_TRUE(save(s).ok());
  EXPECT_EQ(stored(), "file-key");
  std::string text = file();
  EXPECT_EQ(text.find("gemini_api_key"), std::string::npos);
  EXPECT_EQ(text.find("file-key"), std::string::npos);
  EXPECT_EQ(text.find("theme"), std::string::npos);  // unknown member gone
  EXPECT_EQ(text, settings_file_text(s).value());
  EXPECT_EQ(load(), s);
}

// A key an older settings.json held, and no Secret Service: the key stays in
// force and in that file, and every save succeeds; clearing it takes it out
// of both. Where the store works, the first save of a start moves it there.
TEST_F(KeyringTest, KeyFromAnOlderFileWithoutAStoreStaysThereAndSavesSucceed) {
  write_file(kFileWithKey);
  Child child = run_child({"load-save", dir_.string(), store_.entry()}, kNoStore);
  ASSERT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.out;
  EXPECT_EQ(printed_lines(child.out), (std::vector<std::string>{"ok", "ok", "file-key"})) << child.out;
  for (const auto& line : printed_lines(child.out)) EXPECT_EQ(line.find("IO error"), std::string::npos);
  auto kept = read_settings_json(file());
  ASSERT_TRUE(kept.ok()) << file();
  EXPECT_EQ(kept->gemini_api_key, "file-key");
  EXPECT_EQ(kept->chunk_size, 302u);
  EXPECT_EQ(file().find("theme"), std::string::npos);  // the rest was saved

  KeyOrigin origin = KeyOrigin::Unsaved;
  Settings loaded = load_settings(dir_, store_, &origin);
  EXPECT_EQ(origin, KeyOrigin::File);
  SharedSettings shared(loaded, origin);
  ASSERT_TRUE(save_settings(dir_, shared, store_).ok());
  EXPECT_EQ(stored(), "file-key");
  EXPECT_EQ(file().find("file-key"), std::string::npos);
  EXPECT_EQ(file(), settings_file_text(loaded).value());
  EXPECT_EQ(load_settings(dir_, store_, &origin).gemini_api_key, "file-key");
  EXPECT_EQ(origin, KeyOrigin::Stored);

  // Cleared without a store: gone from the program and the file.
  ASSERT_TRUE(store_.remove().ok());
  write_file(kFileWithKey);
  child = run_child({"load-save", dir_.string(), store_.entry(), "clear"}, kNoStore);
  ASSERT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.out;
  EXPECT_EQ(printed_lines(child.out), (std::vector<std::string>{"ok", "ok", "ok", "<none>"})) << child.out;
  EXPECT_EQ(file().find("file-key"), std::string::npos);
  EXPECT_EQ(load().gemini_api_key, std::nullopt);
}

// The environment's key is used but never stored: only a key the user
// enters goes to the store, and a save with the key unchanged leaves the
// store alone.
TEST_F(KeyringTest, KeyFromEnvironmentIsUsedButOnlyAnEnteredKeyIsStored) {
  setenv("GEMINI_API_KEY", "env-key", 1);
  KeyOrigin origin = KeyOrigin::Stored;
  Settings s = load_settings(dir_, store_, &origin);
  ASSERT_EQ(s.gemini_api_key, "env-key");
  EXPECT_EQ(origin, KeyOrigin::Environment);
  SharedSettings shared(s, origin);
  ASSERT_TRUE(save_settings(dir_, shared, store_).ok());
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(file().find("env-key"), std::string::npos);

  shared.write([](Settings& r) { r.gemini_api_key = "typed-key"; });
  ASSERT_TRUE(save_settings(dir_, shared, store_).ok());
  EXPECT_EQ(stored(), "typed-key");
  // An entry changed behind the program's back stays as it is while the key
  // in memory does not change.
  ASSERT_TRUE(store_.write("changed-elsewhere").ok());
  shared.write([](Settings& r) { r.chunk_size = 100; });
  ASSERT_TRUE(save_settings(dir_, shared, store_).ok());
  EXPECT_EQ(stored(), "changed-elsewhere");

  // Cleared: the entry goes, and the next start falls back to the variable.
  shared.write([](Settings& r) { r.gemini_api_key.reset(); });
  ASSERT_TRUE(save_settings(dir_, shared, store_).ok());
  EXPECT_EQ(stored(), std::nullopt);
  setenv("GEMINI_API_KEY", "other-env-key", 1);
  EXPECT_EQ(load().gemini_api_key, "other-env-key");
}

TEST_F(KeyringTest, FailedSaveReportsTheSystemMessage) {
  SharedSettings shared;
  Status saved = save_settings(dir_ / "missing", shared, store_);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().to_string(),
            "IO error: " + (dir_ / "missing" / "settings.json").string() + ": No such file or directory (os error 2)");
  // A folder where the file belongs: the rename fails, and no temporary file stays.
  std::filesystem::create_directories(dir_ / "settings.json" / "inside");
  saved = save_settings(dir_, shared, store_);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().to_string(),
            "IO error: " + (dir_ / "settings.json").string() + ": Is a directory (os error 21)");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"settings.json"});
}

TEST_F(KeyringTest, OverlappingSavesLeaveOneWholeRecord) {
  SharedSettings shared;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        shared.write([&](Settings& s) { s.watched_folders.push_back("/f/" + std::to_string(t * 100 + i)); });
        EXPECT_TRUE(save_settings(dir_, shared, store_).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto last = read_settings_json(file());
  ASSERT_TRUE(last.ok()) << last.error().to_string();
  EXPECT_EQ(last->watched_folders.size(), 40u);
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"settings.json"});
}

// A save never depends on what stands at a name it might have used for its
// temporary file: nothing planted there is followed, written through or in
// the way, a folder included, and it is left as it was. The saved file is a
// private file of its own, and no temporary file stays behind.
TEST_F(KeyringTest, WhatStandsAtATemporaryNameIsNeitherUsedNorInTheWay) {
  const fs::path tmp = dir_ / "settings.json.tmp";
  const fs::path other = dir_ / "other.txt";
  const fs::path nowhere = dir_ / "nowhere";
  const fs::perms shared =
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  struct Case {
    const char* name;
    std::function<void()> plant;
    fs::file_type type;
  };
  const Case cases[] = {
      {"link to another file", [&] { fs::create_symlink(other, tmp); }, fs::file_type::symlink},
      {"link to nothing", [&] { fs::create_symlink(nowhere, tmp); }, fs::file_type::symlink},
      {"link to a folder", [&] { fs::create_directory_symlink(dir_ / "sub", tmp); }, fs::file_type::symlink},
      {"second name of another file", [&] { fs::create_hard_link(other, tmp); }, fs::file_type::regular},
      {"file left by a crash", [&] { std::ofstream(tmp) << "{\"chunk_size\":"; }, fs::file_type::regular},
      {"folder", [&] { fs::create_directories(tmp / "inside"); }, fs::file_type::directory},
  };
  std::uint64_t chunk_size = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir_ / "sub");
    std::ofstream(other, std::ios::trunc) << "not the settings";
    fs::permissions(other, shared);
    c.plant();
    Settings s;
    s.chunk_size = ++chunk_size;
    Status saved = save(s);
    ASSERT_TRUE(saved.ok()) << saved.error().to_string();
    EXPECT_EQ(read_file(other).value_or("<none>"), "not the settings");
    EXPECT_EQ(fs::status(other).permissions(), shared);
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
    EXPECT_TRUE(fs::is_empty(dir_ / "sub"));
    const fs::file_status file = fs::symlink_status(dir_ / "settings.json");
    EXPECT_EQ(file.type(), fs::file_type::regular);
    EXPECT_EQ(file.permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(load().chunk_size, chunk_size);
    EXPECT_EQ(fs::symlink_status(tmp).type(), c.type);
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"other.txt", "settings.json", "settings.json.tmp", "sub"}));
    fs::remove_all(tmp);
  }
}

TEST_F(KeyringTest, SaveKilledMidWriteLeavesAReadableFile) {
  Settings old;
  old.chunk_size = 7;
  ASSERT_TRUE(save(old).ok());
  std::mt19937 rng(12345);
  int saw_new = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // Odd rounds wait for one whole save first, so a slow disk cannot keep
    // every kill before the first rename.
    Child child = run_child({round % 2 ? "churn-saved" : "churn", dir_.string()}, {}, [&](pid_t pid) {
      std::this_thread::sleep_for(std::chrono::microseconds(1000 + rng() % 20000));
      kill(pid, SIGKILL);
    });
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.out;
    auto text = read_file(dir_ / "settings.json");
    ASSERT_TRUE(text.ok());
    auto r = read_settings_json(*text);
    ASSERT_TRUE(r.ok()) << r.error().to_string() << " (" << text->size() << " bytes)";
    EXPECT_TRUE(r->chunk_size == 7 || r->chunk_size == 111 || r->chunk_size == 222) << r->chunk_size;
    if (r->chunk_size != 7) {
      ++saw_new;
      EXPECT_EQ(r->watched_folders.size(), 20000u);
    }
  }
  EXPECT_GT(saw_new, 0);
  // A leftover temporary file does not hinder the next save.
  ASSERT_TRUE(save(old).ok());
  EXPECT_EQ(load().chunk_size, 7u);
}

TEST_F(KeyringTest, WithoutSecretServiceTheKeyIsNotSavedAnywhere) {
  const std::string key = "AIza-clear-text-probe-5c1e";
  Child child = run_child({"save", dir_.string(), store_.entry()},
                          {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessaryn-bus"},
                           {"DISPLAY", ""},
                           {"TESSARYN_TEST_KEY", key}});
  ASSERT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(WEXITSTATUS(child.status), 1) << child.out;
  EXPECT_EQ(child.out.rfind("IO error: Cannot save the API key to the desktop keyring (Secret Service): ", 0), 0u)
      << child.out;
  EXPECT_EQ(child.out.find(key), std::string::npos);

  // A key that cannot be stored fails the whole save: nothing was written,
  // and nothing in the folder holds the key.
  EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(read_file(entry.path()).value().find(key), std::string::npos) << entry.path();
  }
  EXPECT_EQ(stored(), std::nullopt);
}

// Without a keyring, settings that hold no key save as usual, and so does
// clearing a key the store holds nothing of. Clearing a key read from the
// store fails, or it would be back at the next start; so does a key to store.
// A failed save writes nothing.
TEST_F(KeyringTest, WithoutSecretServiceOnlyTheKeyNeedsTheStore) {
  struct Case {
    const char* name;
    std::string key;     // held at load; empty: none
    std::string option;  // how it is cleared before the save, if it is
    int exit_code;
    std::string output_start;
  } cases[] = {
      {"no key at load, none set", "", "", 0, ""},
      {"a key held in memory, then cleared", "AIza-held-then-cleared", "clear", 0, ""},
      {"a key read from the store, then cleared", "AIza-stored-then-cleared", "clear-stored", 1,
       "IO error: Cannot remove the API key from the desktop keyring (Secret Service): "},
      {"a key to save", "AIza-to-save", "", 1,
       "IO error: Cannot save the API key to the desktop keyring (Secret Service): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "settings.json");
    std::vector<std::string> args = {"save", dir_.string(), store_.entry()};
    if (!c.option.empty()) args.push_back(c.option);
    Child child = run_child(args, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessaryn-bus"},
                                   {"DISPLAY", ""},
                                   {"TESSARYN_TEST_KEY", c.key}});
    ASSERT_TRUE(WIFEXITED(child.status));
    EXPECT_EQ(WEXITSTATUS(child.status), c.exit_code) << child.out;
    EXPECT_EQ(child.out.rfind(c.output_start, 0), 0u) << child.out;
    if (c.exit_code != 0) {
      EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
      continue;
    }
    auto r = read_settings_json(file());
    ASSERT_TRUE(r.ok()) << file();
    EXPECT_FALSE(r->gemini_api_key.has_value());
  }
}

// No Secret Service at all, the key from GEMINI_API_KEY: saves that leave
// the key as it is succeed; entering a key that cannot be stored is one
// error saying so, and the environment's key stays in force. Clearing the
// key then succeeds: the refused write left nothing to remove.
TEST_F(KeyringTest, WithoutSecretServiceTheEnvironmentKeyStillSaves) {
  Child child = run_child({"env", dir_.string(), store_.entry()},
                          {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessaryn-bus"},
                           {"DISPLAY", ""},
                           {"GEMINI_API_KEY", "AIza-from-env"},
                           {"TESSARYN_TEST_KEY", "AIza-typed"}});
  ASSERT_TRUE(WIFEXITED(child.status));
  ASSERT_EQ(WEXITSTATUS(child.status), 0) << child.out;
  const std::vector<std::string> lines = printed_lines(child.out);
  ASSERT_EQ(lines.size(), 6u) << child.out;
  EXPECT_EQ(lines[0], "ok");
  EXPECT_EQ(lines[1], "ok");
  EXPECT_EQ(lines[2].rfind("IO error: Cannot save the API key to the desktop keyring (Secret Service): ", 0), 0u)
      << lines[2];
  EXPECT_EQ(lines[3], "AIza-from-env");
  EXPECT_EQ(lines[4], "ok");
  EXPECT_EQ(lines[5], "<none>");
  EXPECT_EQ(read_settings_json(file()).value().chunk_size, 333u);
  EXPECT_EQ(file().find("AIza"), std::string::npos);
}

// A key the store held at start, and the store gone since: another key
// cannot be stored, and clearing the key fails too, since the one stored
// would be back at the next start; the key in force stays.
TEST_F(KeyringTest, WithTheStoreGoneAStoredKeyIsNotClearedInName) {
  Child child = run_child({"stored-change-clear", dir_.string(), store_.entry()},
                          {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessaryn-bus"},
                           {"DISPLAY", ""},
                           {"TESSARYN_TEST_KEY", "AIza-stored-before"}});
  ASSERT_TRUE(WIFEXITED(child.status));
  ASSERT_EQ(WEXITSTATUS(child.status), 0) << child.out;
  const std::vector<std::string> lines = printed_lines(child.out);
  ASSERT_EQ(lines.size(), 3u) << child.out;
  EXPECT_EQ(lines[0].rfind("IO error: Cannot save the API key to the desktop keyring (Secret Service): ", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("IO error: Cannot remove the API key from the desktop keyring (Secret Service): ", 0), 0u)
      << lines[1];
  EXPECT_EQ(lines[2], "AIza-stored-before");
}

// A bus that takes the connection and never answers (as a keyring daemon
// waiting for an unlock prompt nobody sees): the save ends at the store's
// time limit with an error that says so.
TEST_F(KeyringTest, AKeyringThatNeverAnswersEndsAtTheTimeLimit) {
  const testing::SocketDir sockets;
  const fs::path socket_path = sockets / "silent-bus";
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 16), 0);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string output_start;
  } cases[] = {
      {"a key to save",
       {"save", dir_.string(), store_.entry()},
       "IO error: Cannot save the API key to the desktop keyring (Secret Service): no answer within 1500 ms"},
      {"a stored key to remove",
       {"save", dir_.string(), store_.entry(), "clear-stored"},
       "IO error: Cannot remove the API key from the desktop keyring (Secret Service): no answer within 1500 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child = run_child(c.args, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket_path.string()},
                                     {"DISPLAY", ""},
                                     {"TESSARYN_TEST_KEY", "AIza-silent"},
                                     {"TESSARYN_TEST_STORE_LIMIT_MS", "1500"}});
    ASSERT_TRUE(WIFEXITED(child.status));
    EXPECT_EQ(WEXITSTATUS(child.status), 1) << child.out;
    EXPECT_EQ(child.out.rfind(c.output_start, 0), 0u) << child.out;
    EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
  }
  close(listener);
}

}  // namespace
}  // namespace tessaryn
