// Helper process for the save tests, run in conditions a test cannot create
// inside its own process (killed mid-write, no Secret Service on its bus).
//
//   settings_child churn DIR        saves two large records in turn until killed;
//                                   prints "ready" before the first save
//   settings_child churn-saved DIR  the same, printing "ready" after the first
//                                   save has completed
//   settings_child save DIR ENTRY [clear|clear-stored]
//                                   saves a record holding the key from
//                                   TESSARYN_TEST_KEY (none when unset), after
//                                   clearing it first with "clear" (the key held
//                                   in memory only) or "clear-stored" (the key
//                                   read from the store); prints the error,
//                                   exit 1 on failure
//   settings_child load-save DIR ENTRY [clear]
//                                   loads the settings, saves two changes of the
//                                   chunk size, then, with "clear", the key
//                                   cleared; prints one line per save and the
//                                   key in force; exit 1 when a save failed
//   settings_child stored-change-clear DIR ENTRY
//                                   holds the key TESSARYN_TEST_KEY as read from
//                                   the store, saves another key, then the key
//                                   cleared; prints one line per save and the
//                                   key in force
//   settings_child env DIR ENTRY    loads the settings (the key from
//                                   GEMINI_API_KEY), saves them unchanged, then
//                                   with a changed chunk size, then with the key
//                                   TESSARYN_TEST_KEY, then with the key cleared;
//                                   prints one line per save ("ok" or the error)
//                                   and the key in force
// Changes are saved as the commands save them: a failed save puts them back.
// TESSARYN_TEST_STORE_LIMIT_MS, when set, is the credential store's time limit.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "settings/settings.h"
#include "util/file.h"

using namespace tessaryn;

// A record big enough that writing it takes a while.
Settings big_record(std::uint64_t chunk_size) {
  Settings s;
  s.chunk_size = chunk_size;
  for (int i = 0; i < 20000; ++i) {
    s.watched_folders.push_back("/home/user/a/fairly/long/folder/name/for/the/record/number/" + std::to_string(i));
  }
  return s;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string_view mode = argv[1];
  std::filesystem::path dir = argv[2];
  if (mode == "churn" || mode == "churn-saved") {
    const Settings records[2] = {big_record(111), big_record(222)};
    std::string texts[2] = {settings_file_text(records[0]).value(), settings_file_text(records[1]).value()};
    auto ready = [] {
      std::puts("ready");
      std::fflush(stdout);
    };
    if (mode == "churn") ready();
    for (unsigned i = 0;; ++i) {
      if (!write_file_atomically(settings_path(dir), texts[i % 2]).ok()) return 1;
      if (i == 0 && mode == "churn-saved") ready();
    }
  }
  std::chrono::milliseconds limit = platform::kSecretStoreTimeLimit;
  if (const char* ms = std::getenv("TESSARYN_TEST_STORE_LIMIT_MS")) limit = std::chrono::milliseconds(std::atoi(ms));
  const char* key = std::getenv("TESSARYN_TEST_KEY");
  auto report = [](const Status& saved) {
    std::puts(saved.ok() ? "ok" : saved.error().to_string().c_str());
    return saved.ok();
  };
  auto key_in_force = [](const SharedSettings& shared) {
    std::puts(shared.read([](const Settings& r) { return r.gemini_api_key.value_or("<none>"); }).c_str());
  };
  const std::string_view option = argc == 5 ? argv[4] : "";
  if (mode == "save" && (argc == 4 || option == "clear" || option == "clear-stored")) {
    Settings s;
    if (key != nullptr) s.gemini_api_key = key;
    SharedSettings shared(std::move(s), option == "clear-stored" ? KeyOrigin::Stored : KeyOrigin::Unsaved);
    const platform::SecretStore store(argv[3], limit);
    Status saved = argc == 5 ? change_settings(dir, shared, store, [](Settings& r) { r.gemini_api_key.reset(); })
                             : save_settings(dir, shared, store);
    if (saved.ok()) return 0;
    std::puts(saved.error().to_string().c_str());
    return 1;
  }
  if (mode == "load-save" && (argc == 4 || option == "clear")) {
    const platform::SecretStore store(argv[3], limit);
    KeyOrigin origin = KeyOrigin::Unsaved;
    Settings loaded = load_settings(dir, store, &origin);
    SharedSettings shared(std::move(loaded), origin);
    bool all_ok = true;
    for (std::uint64_t size : {301, 302})
      all_ok &= report(change_settings(dir, shared, store, [&](Settings& r) { r.chunk_size = size; }));
    if (option == "clear")
      all_ok &= report(change_settings(dir, shared, store, [](Settings& r) { r.gemini_api_key.reset(); }));
    key_in_force(shared);
    return all_ok ? 0 : 1;
  }
  if (mode == "stored-change-clear" && argc == 4 && key != nullptr) {
    Settings s;
    s.gemini_api_key = key;
    SharedSettings shared(std::move(s), KeyOrigin::Stored);
    const platform::SecretStore store(argv[3], limit);
    report(change_settings(dir, shared, store, [](Settings& r) { r.gemini_api_key = "AIza-another-key"; }));
    report(change_settings(dir, shared, store, [](Settings& r) { r.gemini_api_key.reset(); }));
    key_in_force(shared);
    return 0;
  }
  if (mode == "env" && argc == 4 && key != nullptr) {
    const platform::SecretStore store(argv[3], limit);
    KeyOrigin origin = KeyOrigin::Unsaved;
    Settings loaded = load_settings(dir, store, &origin);
    SharedSettings shared(std::move(loaded), origin);
    report(save_settings(dir, shared, store));
    report(change_settings(dir, shared, store, [](Settings& r) { r.chunk_size = 333; }));
    report(change_settings(dir, shared, store, [&](Settings& r) { r.gemini_api_key = key; }));
    key_in_force(shared);
    report(change_settings(dir, shared, store, [](Settings& r) { r.gemini_api_key.reset(); }));
    key_in_force(shared);
    return 0;
  }
  return 2;
}
