// The settings record's readers, its two written forms and loading from the
// application data directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "settings/settings.h"
#include "util/file.h"
#include "util/id.h"
#include "util/log.h"

namespace tessaryn {
namespace {

namespace fs = std::filesystem;

// A complete file in the written form, with a placeholder member to replace.
std::string full_file(const std::string& extra = "") {
  return "{\n"
         "  \"embedding_model\": \"gemini-embedding-001\",\n"
         "  \"ingestion_model\": \"gemini-2.0-flash\",\n"
         "  \"reasoning_model\": \"gemini-2.0-flash\",\n"
         "  \"chunk_size\": 256,\n"
         "  \"chunk_overlap\": 50,\n"
         "  \"max_context_chunks\": 20,\n"
         "  \"video_segment_duration\": 300,\n"
         "  \"keyframe_interval\": 0.2,\n"
         "  \"watched_folders\": [\"/home/a\"]" +
         extra + "\n}";
}

// Eight required members and nothing else.
std::string required_only(const std::string& chunk_size_value = "256", const std::string& extra = "") {
  return "{\"embedding_model\":\"e\",\"ingestion_model\":\"i\",\"reasoning_model\":\"r\",\"chunk_size\":" +
         chunk_size_value +
         ",\"chunk_overlap\":50,\"max_context_chunks\":20,\"video_segment_duration\":300,"
         "\"keyframe_interval\":0.2" +
         extra + "}";
}

struct ReadCase {
  const char* name;
  std::string text;
  // Empty: the read succeeds and `check` holds; else the error's display text.
  std::string error;
  std::function<void(const Settings&)> check = nullptr;
};

TEST(SettingsReader, TableOfFiles) {
  const std::vector<ReadCase> cases = {
      {"complete file", full_file(), "",
       [](const Settings& s) {
         EXPECT_EQ(s.chunk_size, 256u);
         EXPECT_EQ(s.watched_folders, std::vector<std::string>{"/home/a"});
         EXPECT_FALSE(s.gemini_api_key.has_value());
         EXPECT_EQ(s.capture_hotkey, "Ctrl+Shift+S");
         EXPECT_EQ(s.capture_retention_days, 7u);
       }},
      {"members in any order, optional ones defaulted",
       "{\"keyframe_interval\":1,\"video_segment_duration\":1,\"max_context_chunks\":2,\"chunk_overlap\":3,"
       "\"chunk_size\":4,\"reasoning_model\":\"r\",\"ingestion_model\":\"i\",\"embedding_model\":\"e\","
       "\"capture_mode\":\"whatever\",\"capture_retention_days\":4294967295}",
       "",
       [](const Settings& s) {
         EXPECT_EQ(s.keyframe_interval, 1.0);
         EXPECT_EQ(s.chunk_size, 4u);
         EXPECT_EQ(s.capture_mode, "whatever");
         EXPECT_EQ(s.capture_retention_days, 4294967295u);
         EXPECT_EQ(s.capture_app_filter, "none");
         EXPECT_TRUE(s.watched_folders.empty());
       }},
      {"missing required member", "{\"embedding_model\":\"e\",\"ingestion_model\":\"i\"}",
       "JSON error: missing field `reasoning_model` at line 1 column 45"},
      {"chunk_size 512.0", required_only("512.0"),
       "JSON error: invalid type: floating point `512.0`, expected u64 at line 1 column 85"},
      {"chunk_size -1", required_only("-1"),
       "JSON error: invalid value: integer `-1`, expected u64 at line 1 column 82"},
      {"chunk_size 1e3", required_only("1e3"),
       "JSON error: invalid type: floating point `1000.0`, expected u64 at line 1 column 83"},
      {"retention beyond 32 bits", required_only("256", ",\"capture_retention_days\":4294967296"),
       "JSON error: invalid value: integer `4294967296`, expected u32 at line 1 column 215"},
      {"watched_folders null",
       [] {
         std::string t = full_file();
         return t.replace(t.find("[\"/home/a\"]"), 11, "null");
       }(),
       "JSON error: invalid type: null, expected a sequence at line 10 column 25"},
      {"list member null", full_file(",\n  \"capture_app_list\": null"),
       "JSON error: invalid type: null, expected a sequence at line 11 column 26"},
      {"optional member null", required_only("256", ",\"capture_interval_secs\":null"),
       "JSON error: invalid type: null, expected u64 at line 1 column 208"},
      {"folder that is no text", required_only("256", ",\"watched_folders\":[\"a\",5]"),
       "JSON error: invalid type: integer `5`, expected a string at line 1 column 204"},
      {"key null is no key", required_only("256", ",\"gemini_api_key\":null"), "",
       [](const Settings& s) { EXPECT_FALSE(s.gemini_api_key.has_value()); }},
      {"empty key is a key", required_only("256", ",\"gemini_api_key\":\"\""), "",
       [](const Settings& s) { EXPECT_EQ(s.gemini_api_key, std::optional<std::string>("")); }},
      {"duplicate known member", required_only("256", ",\"chunk_size\":256"),
       "JSON error: duplicate field `chunk_size` at line 1 column 196"},
      {"byte-order mark", "\xEF\xBB\xBF" + full_file(), "*"},
      {"trailing text", full_file() + "\n}", "*"},
      {"blanks around the object", " \t\r\n" + full_file() + "\r\n\t ", ""},
      {"unknown members skipped, even repeated",
       required_only("256", ",\"theme\":{\"dark\":[1,null]},\"theme\":null,\"gemini_api_key\":\"k\""), "",
       [](const Settings& s) { EXPECT_EQ(s.gemini_api_key, std::optional<std::string>("k")); }},
      {"empty text", "", "*"},
      {"not JSON", "chunk_size = 512", "*"},
      {"not an object", "\"settings\"",
       "JSON error: invalid type: string \"settings\", expected struct Settings at line 1 column 10"},
      {"array form with nine elements", "[null,\"e\",\"i\",\"r\",1,2,3,4,0.5]", "",
       [](const Settings& s) {
         EXPECT_EQ(s.video_segment_duration, 4u);
         EXPECT_EQ(s.keyframe_interval, 0.5);
         EXPECT_EQ(s.capture_interval_secs, 60u);
         EXPECT_EQ(s.capture_hotkey, "Ctrl+Shift+S");
       }},
      {"array form with all eighteen",
       "[\"k\",\"e\",\"i\",\"r\",1,2,3,4,0.5,[\"/x\"],true,true,5,\"full_screen\",\"whitelist\",[\"a\"],9,\"F9\"]", "",
       [](const Settings& s) {
         EXPECT_EQ(s.gemini_api_key, std::optional<std::string>("k"));
         EXPECT_EQ(s.capture_app_list, std::vector<std::string>{"a"});
         EXPECT_EQ(s.capture_retention_days, 9u);
         EXPECT_EQ(s.capture_hotkey, "F9");
       }},
      {"array form with eight elements", "[null,\"e\",\"i\",\"r\",1,2,3,4]",
       "JSON error: invalid length 8, expected struct Settings with 18 elements at line 1 column 26"},
      {"array form too long", "[null,\"e\",\"i\",\"r\",1,2,3,4,0.5,[],true,true,5,\"m\",\"f\",[],9,\"h\",0]",
       "JSON error: invalid length 19, expected struct Settings with 18 elements at line 1 column 64"},
      {"array form with a wrong element", "[null,\"e\",\"i\",\"r\",1.5,2,3,4,0.5]",
       "JSON error: invalid type: floating point `1.5`, expected u64 at line 1 column 21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_settings_json(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      if (c.check) c.check(*r);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::Json);
      if (c.error != "*") {
        EXPECT_EQ(r.error().to_string(), c.error);
      }
    }
  }
}

TEST(SettingsReader, ParsedValueHasNoPositions) {
  // The page's newSettings argument arrives as a parsed value.
  auto missing = read_settings_value(json::Value::from_nlohmann(nlohmann::json{{"embedding_model", "e"}}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "JSON error: missing field `ingestion_model`");

  auto full = read_settings_value(json::Value::from_nlohmann(settings_to_json(Settings{})));
  ASSERT_TRUE(full.ok()) << full.error().to_string();
  EXPECT_EQ(*full, Settings{});
}

constexpr const char* kDefaultFile =
    "{\n"
    "  \"embedding_model\": \"gemini-embedding-001\",\n"
    "  \"ingestion_model\": \"gemini-2.0-flash\",\n"
    "  \"reasoning_model\": \"gemini-2.0-flash\",\n"
    "  \"chunk_size\": 512,\n"
    "  \"chunk_overlap\": 50,\n"
    "  \"max_context_chunks\": 20,\n"
    "  \"video_segment_duration\": 300,\n"
    "  \"keyframe_interval\": 0.2,\n"
    "  \"watched_folders\": [],\n"
    "  \"auto_ingest_enabled\": false,\n"
    "  \"screen_capture_enabled\": false,\n"
    "  \"capture_interval_secs\": 60,\n"
    "  \"capture_mode\": \"active_window\",\n"
    "  \"capture_app_filter\": \"none\",\n"
    "  \"capture_app_list\": [],\n"
    "  \"capture_retention_days\": 7,\n"
    "  \"capture_hotkey\": \"Ctrl+Shift+S\"\n"
    "}";

TEST(SettingsWriter, FileFormOfTheDefaults) {
  Settings s;
  s.gemini_api_key = "secret-never-in-file";
  auto text = settings_file_text(s);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, kDefaultFile);
}

TEST(SettingsWriter, FileFormOfListsTextsAndFloats) {
  Settings s;
  s.watched_folders = {"C:\\Docs\\\xC3\x84", "/home/\"q\"\t"};
  s.capture_app_list = {"firefox"};
  s.keyframe_interval = 1;
  auto text = settings_file_text(s);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("  \"keyframe_interval\": 1.0,\n"
                       "  \"watched_folders\": [\n"
                       "    \"C:\\\\Docs\\\\\xC3\x84\",\n"
                       "    \"/home/\\\"q\\\"\\t\"\n"
                       "  ],\n"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("  \"capture_app_list\": [\n    \"firefox\"\n  ],\n"), std::string::npos) << *text;
  auto back = read_settings_json(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);

  // The integer 1 reads as 1.0 and is written back so.
  std::string integer = required_only();
  integer.replace(integer.find("0.2"), 3, "1");
  auto one = read_settings_json(integer);
  ASSERT_TRUE(one.ok());
  EXPECT_NE(settings_file_text(*one)->find("\"keyframe_interval\": 1.0,"), std::string::npos);
}

TEST(SettingsWriter, InvalidUtf8IsASerialisationError) {
  Settings s;
  s.watched_folders = {"/bad\xFF"};
  auto text = settings_file_text(s);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().kind(), ErrorKind::Json);
  EXPECT_EQ(text.error().to_string().rfind("JSON error: invalid UTF-8 byte", 0), 0u) << text.error().to_string();
}

TEST(SettingsWriter, CompactFormCarriesTheKey) {
  Settings s;
  EXPECT_EQ(write_settings_json(s),
            "{\"gemini_api_key\":null,\"embedding_model\":\"gemini-embedding-001\",\"ingestion_model\":\"gemini-2.0-"
            "flash\",\"reasoning_model\":\"gemini-2.0-flash\",\"chunk_size\":512,\"chunk_overlap\":50,\"max_"
            "context_chunks\":20,\"video_segment_duration\":300,\"keyframe_interval\":0.2,\"watched_folders\":[],"
            "\"auto_ingest_enabled\":false,\"screen_capture_enabled\":false,\"capture_interval_secs\":60,\"capture_"
            "mode\":\"active_window\",\"capture_app_filter\":\"none\",\"capture_app_list\":[],\"capture_retention_"
            "days\":7,\"capture_hotkey\":\"Ctrl+Shift+S\"}");
  s.gemini_api_key = "";
  EXPECT_EQ(write_settings_json(s).rfind("{\"gemini_api_key\":\"\",", 0), 0u);
}

// Loading reads the credential store too; each test uses an entry of its own
// that holds nothing, so only the file and the environment matter here.
class SettingsLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tessaryn-settings-" + uuid_v4());
    fs::create_directories(dir_);
    unsetenv("GEMINI_API_KEY");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& text) { std::ofstream(dir_ / "settings.json", std::ios::binary) << text; }
  std::string file() const { return read_file(dir_ / "settings.json").value_or("<none>"); }
  Settings load() { return load_settings(dir_, store_); }

  fs::path dir_;
  platform::SecretStore store_{"test-load-" + uuid_v4()};
};

TEST_F(SettingsLoad, MissingFileGivesDefaultsAndWritesNothing) {
  EXPECT_EQ(load(), Settings{});
  EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
}

// The one warning a file that does not read gives: the file and why.
void expect_unread_warning(const log::Capture& cap, const fs::path& file, const std::string& why) {
  int warnings = 0;
  for (const auto& l : cap.lines()) {
    if (l.find("The settings file " + file.string() + " does not read, so the settings start on the defaults: ") ==
        std::string::npos)
      continue;
    ++warnings;
    EXPECT_NE(l.find(" WARN tessaryn_lib::state: "), std::string::npos) << l;
    EXPECT_NE(l.find(why), std::string::npos) << l;
  }
  EXPECT_EQ(warnings, 1) << cap.text();
}

TEST_F(SettingsLoad, DamagedFilesGiveDefaultsAWarningAndStayAsTheyAre) {
  // A record padded past 1 MiB: valid, but nothing this large is read.
  const std::string padded = full_file() + std::string((1 << 20) - full_file().size() + 1, ' ');
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"", "JSON error: "},
      {"not json", "JSON error: "},
      {full_file().replace(full_file().find("  \"chunk_size\": 256,\n"), 21, ""), "missing field `chunk_size`"},
      {full_file(",\n  \"watched_folders\": []"), "JSON error: "},
      {"\xEF\xBB\xBF" + full_file(), "JSON error: "},
      {full_file() + "x", "JSON error: "},
      // One stray comma.
      {full_file(","), "JSON error: "},
      // Two members written by hand.
      {"{\"chunk_size\": 256, \"watched_folders\": [\"/home/a\"]}", "missing field `embedding_model`"},
      {"[null,\"e\",\"i\",\"r\",1,2,3,4]", "JSON error: "},
      {full_file().replace(full_file().find("256"), 3, "512.0"), "JSON error: "},
      {full_file().replace(full_file().find("256"), 3, "-1"), "JSON error: "},
      {full_file(",\n  \"auto_ingest_enabled\": null"), "JSON error: "},
      {padded, "IO error: " + (dir_ / "settings.json").string() + ": larger than 1 MiB (1048577 bytes)"},
  };
  for (const auto& [text, why] : damaged) {
    SCOPED_TRACE(text.substr(0, 200));
    write(text);
    log::Capture cap;
    EXPECT_EQ(load(), Settings{});
    EXPECT_EQ(file(), text);
    expect_unread_warning(cap, dir_ / "settings.json", why);
  }
  // A directory in the file's place.
  fs::remove(dir_ / "settings.json");
  fs::create_directory(dir_ / "settings.json");
  log::Capture cap;
  EXPECT_EQ(load(), Settings{});
  expect_unread_warning(cap, dir_ / "settings.json", "Not a regular file: ");
}

TEST_F(SettingsLoad, AFileThatReadsOrIsMissingGivesNoWarning) {
  for (bool present : {false, true}) {
    if (present) write(full_file());
    log::Capture cap;
    bool unread = true;
    load_settings(dir_, store_, nullptr, &unread);
    EXPECT_FALSE(unread);
    EXPECT_EQ(cap.text().find(" WARN "), std::string::npos) << cap.text();
  }
}

// The first save after a start on a file that did not read keeps that file
// beside it; later saves write over their own file alone.
TEST_F(SettingsLoad, AFileThatDoesNotReadIsKeptAsideBeforeTheFirstSave) {
  const fs::path kept = dir_ / "settings.json.unreadable";
  std::ofstream(kept) << "kept by an earlier start";
  const std::string stray_comma = full_file(",");
  write(stray_comma);
  KeyOrigin origin = KeyOrigin::Unsaved;
  bool unread = false;
  Settings loaded = load_settings(dir_, store_, &origin, &unread);
  EXPECT_TRUE(unread);
  SharedSettings shared(loaded, origin, unread);
  {
    log::Capture cap;
    ASSERT_TRUE(change_settings(dir_, shared, store_, [](Settings& s) { s.auto_ingest_enabled = true; }).ok());
    EXPECT_NE(cap.text().find(" WARN tessaryn_lib::state: The settings file " + (dir_ / "settings.json").string() +
                              " did not read at start and is kept as " + kept.string()),
              std::string::npos)
        << cap.text();
  }
  EXPECT_EQ(read_file(kept).value_or("<none>"), stray_comma);
  EXPECT_TRUE(load().auto_ingest_enabled);
  {
    log::Capture cap;
    ASSERT_TRUE(change_settings(dir_, shared, store_, [](Settings& s) { s.chunk_size = 100; }).ok());
    EXPECT_EQ(cap.text().find("kept as"), std::string::npos) << cap.text();
  }
  EXPECT_EQ(read_file(kept).value_or("<none>"), stray_comma);
  EXPECT_EQ(load().chunk_size, 100u);
}

// Where the file cannot be kept, the save writes nothing over it.
TEST_F(SettingsLoad, AFileThatCannotBeKeptAsideIsNotWrittenOver) {
  write("not json");
  fs::create_directories(dir_ / "settings.json.unreadable" / "full");
  bool unread = false;
  Settings loaded = load_settings(dir_, store_, nullptr, &unread);
  SharedSettings shared(loaded, KeyOrigin::Unsaved, unread);
  Status saved = change_settings(dir_, shared, store_, [](Settings& s) { s.chunk_size = 100; });
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message().rfind((dir_ / "settings.json.unreadable").string() + ": ", 0), 0u)
      << saved.error().message();
  EXPECT_EQ(file(), "not json");
  EXPECT_EQ(shared.clone().chunk_size, 512u);
}

TEST_F(SettingsLoad, UnknownMemberIsDropped) {
  write(full_file(",\n  \"theme\": \"dark\""));
  Settings s = load();
  EXPECT_EQ(s.chunk_size, 256u);
  EXPECT_EQ(settings_file_text(s)->find("theme"), std::string::npos);
}

TEST_F(SettingsLoad, OldEmbeddingModelIsMigratedInMemoryOnly) {
  std::string old = full_file();
  old.replace(old.find("gemini-embedding-001"), 20, "text-embedding-004");
  write(old);
  log::Capture cap;
  Settings s = load();
  EXPECT_EQ(s.embedding_model, "gemini-embedding-001");
  EXPECT_EQ(s.chunk_size, 256u);
  EXPECT_EQ(file(), old);
  int lines = 0;
  for (const auto& l : cap.lines()) {
    if (l.find("Migrating embedding model from text-embedding-004 to gemini-embedding-001") != std::string::npos) {
      ++lines;
      EXPECT_NE(l.find("tessaryn_lib::state"), std::string::npos) << l;
    }
  }
  EXPECT_EQ(lines, 1) << cap.text();

  std::string other_case = full_file();
  other_case.replace(other_case.find("gemini-embedding-001"), 20, "Text-Embedding-004");
  write(other_case);
  EXPECT_EQ(load().embedding_model, "Text-Embedding-004");
}

}  // namespace
}  // namespace tessaryn
