// A store whose document pages are overwritten while the real program runs:
// the library is answered and shown as unreadable, never as empty, and the
// next start ends with the error naming the file, shown in a message window
// for someone who started the program from a menu.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "database/database.h"
#include "e2e/page_test.h"
#include "support/damaged_store.h"
#include "support/fake_gemini.h"
#include "util/hash.h"
#include "util/id.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr int kDocuments = 60;

struct World {
  tessaryn::testing::FakeGemini model;
  e2e::Session session;
};
World* w = nullptr;

fs::path store_of(const fs::path& session_dir) { return session_dir / "data" / "com.tessaryn.app" / "tessaryn.db"; }

// A library of notes, made by the store's own code before the program starts.
void make_library(const fs::path& session_dir) {
  const fs::path store = store_of(session_dir);
  fs::create_directories(store.parent_path());
  auto db = tessaryn::Database::open(store, w->session.bin);
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  for (int i = 0; i < kDocuments; ++i) {
    tessaryn::Document d;
    d.id = tessaryn::uuid_v4();
    d.title = "Harbour note " + std::to_string(i);
    d.file_path = (session_dir / "work" / ("harbour-" + std::to_string(i) + ".md")).string();
    d.file_type = tessaryn::DocumentType::Markdown;
    d.file_size = 100 + i;
    d.file_hash = tessaryn::sha256_hex(d.file_path);
    d.mime_type = "text/markdown";
    d.created_at = d.updated_at = tessaryn::utc_now();
    d.status = tessaryn::DocumentStatus::Completed;
    ASSERT_TRUE((*db)->insert_document(d).ok());
  }
}

class DamagedStore : public e2e::PageTest {
 protected:
  static void SetUpTestSuite() {
    w = new World;
    session = &w->session;
    e2e::SessionOptions options;
    options.extra_env = {"TESSARYN_API_BASE_URL=" + w->model.base_url(), "GEMINI_API_KEY=e2e-key"};
    // The start's message window is read and answered there.
    options.accessibility = true;
    options.before_start = make_library;
    w->session.start(options);
  }
  static void TearDownTestSuite() {
    w->session.stop(::testing::UnitTest::GetInstance()->failed_test_count() != 0);
    delete w;
    w = nullptr;
    session = nullptr;
  }
  std::string log() const { return e2e::read_text(w->session.app_log); }
};

TEST_F(DamagedStore, IsShownUnreadableAndTheNextStartEndsNamingTheFile) {
  const fs::path store = store_of(session->dir);
  ASSERT_EQ(call("get_documents").size(), static_cast<std::size_t>(kDocuments));
  ASSERT_FALSE(el("//*[starts-with(normalize-space(text()), 'Harbour note')]").empty());

  ASSERT_EQ(tessaryn::testing::damage_table_pages(store, "documents"), "");
  const json listed = wd().invoke("get_documents");
  EXPECT_EQ(listed["ok"], false) << listed.dump().substr(0, 300);
  EXPECT_NE(listed.value("error", "").find("database disk image is malformed"), std::string::npos) << listed;

  // The page's next read of the library (it reads it every 30 s) says so.
  const std::string alert = el("//*[@role='alert'][.//*[text()='The library could not be read']]", 90s);
  ASSERT_FALSE(alert.empty()) << "the page did not say the library could not be read";
  EXPECT_NE(text("//*[@role='alert']").find("database disk image is malformed"), std::string::npos)
      << text("//*[@role='alert']");
  EXPECT_FALSE(present("//*[text()='No documents yet']"));
  shot("damaged-store-library");

  // The next start ends with the error, and shows it before it ends.
  const std::size_t mark = log().size();
  EXPECT_FALSE(session->restart());
  const e2e::MessageWindow shown = e2e::close_message_window(*session, "Tessaryn");
  EXPECT_TRUE(shown.closed) << shown.shown;
  EXPECT_NE(shown.shown.find("Tessaryn could not start"), std::string::npos) << shown.shown;
  EXPECT_NE(shown.shown.find("database disk image is malformed"), std::string::npos) << shown.shown;
  EXPECT_NE(shown.shown.find(store.string()), std::string::npos) << shown.shown;
  EXPECT_EQ(session->app.wait_for(60s), std::optional<int>(1)) << "the program did not end once the window closed";
  const std::string started = log().substr(mark);
  EXPECT_NE(started.find("Fatal: error while running Tessaryn: Database error: database disk image is malformed"),
            std::string::npos)
      << started;
  EXPECT_NE(started.find(store.string()), std::string::npos) << started;
  EXPECT_EQ(started.find("Tessaryn initialized successfully"), std::string::npos) << started;
}

}  // namespace
