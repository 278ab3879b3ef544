// The shared state against the real store, the real settings file, a test
// entry of the desktop keyring and real folders.
#include "app/state/app_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "capture/manager.h"
#include "database/database.h"
#include "ingestion/pipeline/ingest.h"
#include "ingestion/pipeline/manager.h"
#include "ingestion/watch/watcher_manager.h"
#include "llm/client_slot.h"
#include "rag/engine.h"
#include "storage/store_test_util.h"
#include "support/fake_gemini.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"
#include "util/id.h"
#include "util/log.h"

namespace tessaryn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordingApp;

int count_of(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class AppStateTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("GEMINI_API_KEY"); }
  void TearDown() override {
    if (state_) {
      state_->watcher->stop();
      state_->capture->stop_scheduler();
    }
    (void)secrets_.remove();
  }

  Result<std::shared_ptr<AppState>> create(const fs::path& data_dir) {
    app_ = std::make_shared<RecordingApp>(data_dir, testing::resource_dir());
    auto r = AppState::create(*app_, secrets_);
    if (r.ok()) state_ = r.value();
    return r;
  }
  // A settings file holding the key, as an older version wrote it.
  void write_settings_with_key(const fs::path& data_dir, const std::string& key) {
    fs::create_directories(data_dir);
    Settings s;
    s.gemini_api_key = key;
    std::ofstream(data_dir / "settings.json") << write_settings_json(s);
  }
  void set_watching(bool on, std::vector<std::string> folders) {
    state_->settings->write([&](Settings& s) {
      s.auto_ingest_enabled = on;
      s.watched_folders = std::move(folders);
    });
  }

  // Saves a note into a watched folder; it must become a completed document.
  void save_note_and_expect_document(const fs::path& file) {
    std::ofstream(file) << "# Plan\n\nThe budget for the garden is four hundred euros.\n";
    ASSERT_TRUE(app_->wait_for(
        [](const auto& evs) {
          for (const auto& e : evs)
            if (e.name == "auto-ingest-complete") return true;
          return false;
        },
        60s));
    auto doc = state_->db->get_document_by_path(file.string());
    ASSERT_TRUE(doc.ok()) << doc.error().to_string();
    ASSERT_TRUE(doc->has_value());
    EXPECT_EQ((*doc)->status, DocumentStatus::Completed);
  }

  testing::TempDir dir_{"state"};
  platform::SecretStore secrets_{"test-" + uuid_v4()};
  std::shared_ptr<RecordingApp> app_;
  std::shared_ptr<AppState> state_;
};

TEST_F(AppStateTest, FreshUserGetsPrivateFoldersAStoreAndNoClient) {
  const fs::path data = dir_ / "share" / "com.tessaryn.app";
  auto r = create(data);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const AppState& s = *r.value();
  EXPECT_EQ(s.app_data_dir, data);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "captures"), 0700u);
  EXPECT_TRUE(fs::exists(data / "tessaryn.db"));
  EXPECT_FALSE(s.llm_client->get().has_value());
  // One store, one slot and one settings record shared by every service.
  EXPECT_EQ(s.rag->database(), s.db);
  EXPECT_EQ(s.rag->client_slot(), s.llm_client);
  EXPECT_EQ(s.rag->settings(), s.settings);
  EXPECT_EQ(s.capture->db(), s.db);
  EXPECT_EQ(s.capture->ingestion(), s.ingestion);
  EXPECT_FALSE(s.watcher->is_running());
  // Nothing is written to the settings file at start.
  EXPECT_FALSE(fs::exists(data / "settings.json"));
}

// A data folder that exists already and is open to every user: the store,
// its -wal and -shm files and the settings file are still the user's alone.
TEST_F(AppStateTest, TheProgramsFilesArePrivateInAnOpenDataFolder) {
  const fs::path data = dir_ / "open";
  fs::create_directories(data);
  fs::permissions(data, fs::perms(0755));
  const mode_t old_mask = ::umask(022);
  auto r = create(data);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  Status saved = save_settings(data, *r.value()->settings, r.value()->secrets);
  ::umask(old_mask);
  ASSERT_TRUE(saved.ok()) << saved.error().to_string();
  EXPECT_EQ(mode_of(data), 0755u);
  for (const char* name : {"tessaryn.db", "tessaryn.db-wal", "tessaryn.db-shm", "settings.json"}) {
    ASSERT_TRUE(fs::exists(data / name)) << name;
    EXPECT_EQ(mode_of(data / name), 0600u) << name;
  }
}

// An older version left its store, the store's -wal and -shm files and the
// settings file readable by every user: the start makes them the user's
// alone, and what they hold is still read.
TEST_F(AppStateTest, FilesLeftOpenToOthersByAnOlderVersionBecomePrivate) {
  const fs::path data = dir_ / "older";
  fs::create_directories(data);
  const mode_t old_mask = ::umask(022);
  {
    auto older = testing::open_store(data / "tessaryn.db");
    ASSERT_TRUE(older);
    ASSERT_TRUE(older->insert_document(testing::make_document("/notes/kept.md")).ok());
    // The last connection to close keeps the -wal and -shm files.
    sqlite3* last = nullptr;
    ASSERT_EQ(sqlite3_open((data / "tessaryn.db").c_str(), &last), SQLITE_OK);
    int keep = 1;
    sqlite3_file_control(last, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
    ASSERT_EQ(sqlite3_exec(last, "SELECT count(*) FROM documents", nullptr, nullptr, nullptr), SQLITE_OK);
    older.reset();
    sqlite3_close(last);
  }
  Settings older_settings;
  older_settings.chunk_size = 256;
  std::ofstream(data / "settings.json") << write_settings_json(older_settings);
  for (const char* name : {"tessaryn.db", "tessaryn.db-wal", "tessaryn.db-shm", "settings.json"})
    fs::permissions(data / name, fs::perms(0644));
  ::umask(old_mask);

  auto r = create(data);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  for (const char* name : {"tessaryn.db", "tessaryn.db-wal", "tessaryn.db-shm", "settings.json"}) {
    ASSERT_TRUE(fs::exists(data / name)) << name;
    EXPECT_EQ(mode_of(data / name), 0600u) << name;
  }
  auto kept = r.value()->db->get_document_by_path("/notes/kept.md");
  ASSERT_TRUE(kept.ok()) << kept.error().to_string();
  EXPECT_TRUE(kept->has_value());
  EXPECT_EQ(r.value()->settings->read([](const Settings& s) { return s.chunk_size; }), 256u);
}

TEST_F(AppStateTest, AKeyInTheSettingsFillsTheSlot) {
  const fs::path data = dir_ / "data";
  write_settings_with_key(data, "file-key");
  auto r = create(data);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  auto client = r.value()->llm_client->get();
  ASSERT_TRUE(client.has_value());

  // A changed key replaces the client; the one copied out before keeps working.
  r.value()->set_llm_client("other-key");
  EXPECT_TRUE(r.value()->llm_client->get().has_value());
}

TEST_F(AppStateTest, ADataFolderThatCannotBeMadeIsAnIoError) {
  std::ofstream(dir_ / "taken") << "a file where a folder should be";
  for (const fs::path& data : {dir_ / "taken", dir_ / "taken" / "com.tessaryn.app"}) {
    SCOPED_TRACE(data);
    auto r = create(data);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Io) << r.error().to_string();
  }
}

TEST_F(AppStateTest, AStoreThatCannotBeOpenedEndsConstruction) {
  const fs::path data = dir_ / "data";
  fs::create_directories(data / "tessaryn.db");  // a folder where the file should be
  auto r = create(data);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Database) << r.error().to_string();
}

TEST_F(AppStateTest, StartWatcherFollowsTheSettings) {
  ASSERT_TRUE(create(dir_ / "data").ok());
  const fs::path a = dir_ / "a", b = dir_ / "b", gone = dir_ / "gone";
  fs::create_directories(a);
  fs::create_directories(b);

  {
    log::Capture cap;
    set_watching(false, {a.string()});
    ASSERT_TRUE(state_->start_watcher(app_).ok());
    EXPECT_EQ(count_of(cap.lines(), "Auto-ingest disabled, not starting watcher"), 1);
    EXPECT_FALSE(state_->watcher->is_running());
  }
  {
    log::Capture cap;
    set_watching(true, {});
    ASSERT_TRUE(state_->start_watcher(app_).ok());
    EXPECT_EQ(count_of(cap.lines(), "No watched folders configured"), 1);
    EXPECT_FALSE(state_->watcher->is_running());
  }
  {
    log::Capture cap;
    set_watching(true, {a.string(), gone.string(), b.string()});
    ASSERT_TRUE(state_->start_watcher(app_).ok());
    auto lines = cap.lines();
    EXPECT_EQ(count_of(lines, "start_watcher called: auto_ingest=true, folders=[\"" + a.string() + "\", \""), 1);
    EXPECT_EQ(count_of(lines, "Folder does not exist or is not a directory: " + gone.string()), 1);
    EXPECT_EQ(count_of(lines, "Successfully watching folder: "), 2);
    EXPECT_EQ(count_of(lines, "Event processor: Got receiver"), 1);
    EXPECT_EQ(count_of(lines, "File watcher setup complete"), 1);
    EXPECT_TRUE(state_->watcher->is_running());
    EXPECT_EQ(state_->watcher->watched_paths().size(), 2u);
  }
  {
    // Again while running: the folders are watched again, no second processor.
    log::Capture cap;
    ASSERT_TRUE(state_->start_watcher(app_).ok());
    auto lines = cap.lines();
    EXPECT_EQ(count_of(lines, "File watcher already running"), 1);
    EXPECT_EQ(count_of(lines, "Event processor: No receiver available"), 1);
  }
  {
    // After a stop a new watcher and a new processor start.
    state_->watcher->stop();
    log::Capture cap;
    ASSERT_TRUE(state_->start_watcher(app_).ok());
    auto lines = cap.lines();
    EXPECT_EQ(count_of(lines, "Starting file watcher..."), 1);
    EXPECT_EQ(count_of(lines, "Event processor: Got receiver"), 1);
    EXPECT_TRUE(state_->watcher->is_running());
  }
}

TEST_F(AppStateTest, AFileSavedIntoAWatchedFolderBecomesADocument) {
  testing::FakeGemini fake;
  testing::ScopedBaseUrl url(fake.base_url());
  const fs::path data = dir_ / "data";
  write_settings_with_key(data, "k");
  ASSERT_TRUE(create(data).ok());
  const fs::path folder = dir_ / "notes";
  fs::create_directories(folder);
  set_watching(true, {folder.string()});
  ASSERT_TRUE(state_->start_watcher(app_).ok());

  save_note_and_expect_document(folder / "plan.md");
}

// A file added while no key is known is stored without vectors; a key set
// later gives them in the background, and so does a start with a key.
TEST_F(AppStateTest, ChunksStoredWithoutAKeyGetVectorsWhenAKeyIsSetAndAtAStartWithOne) {
  testing::FakeGemini fake;
  testing::ScopedBaseUrl url(fake.base_url());
  const fs::path data = dir_ / "data";
  auto add = [&](const std::string& name) {
    const fs::path file = dir_ / name;
    std::ofstream(file) << "# " << name << "\n\nThe budget for the garden is four hundred euros.\n";
    auto doc = ingestion::run_file_ingestion(*state_->ingestion, file, *app_);
    EXPECT_TRUE(doc.ok() && doc->embeddings_pending) << (doc.ok() ? "not pending" : doc.error().to_string());
    return doc.ok() ? doc->id : std::string();
  };
  // Searchable by meaning: a vector for each chunk, and the page told (once
  // more when this page saw the ingestion too).
  auto embedded = [&](const std::string& id, int completions) {
    const bool told = app_->wait_for(
        [&](const auto& evs) {
          int completed = 0;
          for (const auto& e : evs)
            completed +=
                e.name == "ingestion-progress" && e.payload["document_id"] == id && e.payload["stage"] == "completed";
          return completed == completions;
        },
        30s);
    EXPECT_TRUE(told) << id;
    for (int i = 0; i < 3000 && state_->ingestion->embedding_run_active(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(state_->ingestion->embedding_run_active());
    auto doc = state_->db->get_document(id);
    EXPECT_TRUE(doc.ok() && doc->has_value() && !(*doc)->embeddings_pending);
    testing::RawDb raw(data / "tessaryn.db");
    EXPECT_EQ(raw.count("SELECT count(*) FROM chunks WHERE document_id = '" + id +
                        "' AND id NOT IN (SELECT chunk_id FROM vec_chunks)"),
              0);
  };

  ASSERT_TRUE(create(data).ok());
  state_->embed_stored_chunks_with_each_key(app_);
  const std::string before_key = add("before-key.md");
  EXPECT_FALSE(state_->ingestion->embedding_run_active());
  state_->set_llm_client("set-key");
  embedded(before_key, 2);

  // Added after the key went again, then a start with a key in the settings.
  state_->llm_client->set(std::nullopt);
  const std::string before_start = add("before-start.md");
  state_->watcher->stop();
  state_->capture->stop_scheduler();
  state_.reset();
  write_settings_with_key(data, "file-key");
  ASSERT_TRUE(create(data).ok());
  state_->embed_stored_chunks_with_each_key(app_);
  embedded(before_start, 1);
  EXPECT_EQ(fake.requests("batchEmbedContents").size(), 2u);
}

// Starts and stops from several threads. A start that read "on" never
// finishes after a stop, so a stop that holds the control lock sees nothing
// running; once they are done, the last word decides what is left.
TEST_F(AppStateTest, StartAndStopTakeTurns) {
  testing::FakeGemini fake;
  testing::ScopedBaseUrl url(fake.base_url());
  const fs::path data = dir_ / "data";
  write_settings_with_key(data, "k");
  ASSERT_TRUE(create(data).ok());
  const fs::path folder = dir_ / "w";
  fs::create_directories(folder);
  set_watching(true, {folder.string()});
  std::atomic<int> running_after_stop{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        if ((i + k) % 2 == 0) {
          EXPECT_TRUE(state_->start_watcher(app_).ok());
        } else {
          std::lock_guard control(*state_->watcher_control);
          state_->settings->write([](Settings& s) { s.auto_ingest_enabled = false; });
          state_->watcher->stop();
          if (state_->watcher->is_running() || !state_->watcher->watched_paths().empty()) ++running_after_stop;
          state_->settings->write([](Settings& s) { s.auto_ingest_enabled = true; });
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(running_after_stop.load(), 0);

  // Every stop put the setting back: one more start leaves the folder
  // watched once, and its events reach a processor.
  ASSERT_TRUE(state_->start_watcher(app_).ok());
  EXPECT_TRUE(state_->watcher->is_running());
  EXPECT_EQ(state_->watcher->watched_paths(), std::set<fs::path>{folder});
  save_note_and_expect_document(folder / "plan.md");

  // The last word off: a start after it leaves nothing running.
  {
    std::lock_guard control(*state_->watcher_control);
    state_->settings->write([](Settings& s) { s.auto_ingest_enabled = false; });
    state_->watcher->stop();
  }
  ASSERT_TRUE(state_->start_watcher(app_).ok());
  EXPECT_FALSE(state_->watcher->is_running());
  EXPECT_TRUE(state_->watcher->watched_paths().empty());
}

}  // namespace
}  // namespace tessaryn
