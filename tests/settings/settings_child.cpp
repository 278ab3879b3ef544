// Helper process for the save tests, run in conditions a test cannot create
// inside its own process (killed mid-write, no Secret Service on its bus).
//
//   settings_child churn DIR        saves two large records in turn until killed;
//                                   prints "ready" before the first save
//   settings_child churn-saved DIR  the same, printing "ready" after the first
//                                   save has completed
//   settings_child save DIR ENTRY [clear]
//                                   saves a record holding the key from
//                                   TESSARYN_TEST_KEY (none when unset), after
//                                   clearing it first with "clear"; prints the
//                                   error, exit 1 on failure
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "settings/settings.h"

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
  if (mode == "save" && (argc == 4 || (argc == 5 && std::string_view(argv[4]) == "clear"))) {
    Settings s;
    const char* key = std::getenv("TESSARYN_TEST_KEY");
    if (key != nullptr) s.gemini_api_key = key;
    SharedSettings shared(std::move(s));
    if (argc == 5) shared.write([](Settings& r) { r.gemini_api_key.reset(); });
    Status saved = save_settings(dir, shared, platform::SecretStore(argv[3]));
    if (saved.ok()) return 0;
    std::puts(saved.error().to_string().c_str());
    return 1;
  }
  return 2;
}
