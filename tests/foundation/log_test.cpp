#include "util/log.h"

#include <gtest/gtest.h>

using namespace tessaryn::log;

TEST(LogFilter, DefaultTable) {
  auto f = Filter::default_filter();
  EXPECT_TRUE(f.enabled("tessaryn_lib::capture::scheduler", Level::Debug));
  EXPECT_TRUE(f.enabled("tessaryn", Level::Debug));
  EXPECT_FALSE(f.enabled("framework", Level::Debug));
  EXPECT_TRUE(f.enabled("framework::webview", Level::Info));
  EXPECT_FALSE(f.enabled("curl", Level::Info));
  EXPECT_FALSE(f.enabled("glib", Level::Error));
}

TEST(LogFilter, ParsesLevelsAndTargets) {
  struct Case {
    const char* text;
    bool parses;
    const char* target;
    Level level;
  };
  const Case cases[] = {
      {"info", true, "anything", Level::Info},
      {"warn,tessaryn_lib::database=debug", true, "tessaryn_lib::database::migrations", Level::Debug},
      {"warn,tessaryn_lib::database=debug", true, "tessaryn_lib::rag", Level::Warn},
      {"tessaryn=error, tessaryn_lib::llm=trace", true, "tessaryn_lib::llm::client", Level::Trace},
      {"tessaryn=error,tessaryn_lib::llm=trace", true, "tessaryn_lib::rag", Level::Error},
      {"off", true, "tessaryn", Level::Off},
      {"loud", false, "", Level::Off},
      {"tessaryn=loud", false, "", Level::Off},
      {"", false, "", Level::Off},
      {"a b=info", false, "", Level::Off},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.text);
    ASSERT_EQ(f.has_value(), c.parses) << c.text;
    if (f) {
      EXPECT_EQ(f->level_for(c.target), c.level) << c.text << " " << c.target;
    }
  }
}

TEST(Log, LinesCarryLevelTargetAndMessage) {
  Capture cap;
  set_filter(Filter::default_filter());
  get("tessaryn_lib::capture::scheduler")->debug("tick {}", 1);
  get("framework::webview")->debug("hidden");
  get("curl")->info("hidden too");
  get("framework")->info("shown");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("DEBUG tessaryn_lib::capture::scheduler: tick 1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" INFO framework: shown"), std::string::npos);
  // UTC time first: 2026-01-01T00:00:00.000000Z
  EXPECT_EQ(lines[0][10], 'T');
  EXPECT_EQ(lines[0].find('Z'), 26u);
}

// Whatever a message carries (a file name, a window title), its line stays
// one line, shows no terminal codes and keeps every other character.
TEST(Log, ControlCharactersInAMessageAreEscaped) {
  Capture cap;
  set_filter(Filter::default_filter());
  const struct {
    std::string text, shown;
  } cases[] = {
      {"a\n2026-01-01T00:00:00.000000Z  INFO tessaryn_lib: forged", "a\\n2026-01-01T00:00:00.000000Z  INFO"},
      {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
      {"cr\r tab\t nul", "cr\\r tab\\t nul"},
      {std::string("nul\0end", 7), "nul\\0end"},
      {"del\x7f c1\xc2\x9b[2J", "del\\u{7f} c1\\u{9b}[2J"},
      {"Ä/日本/\\\"quoted\" \xff", "Ä/日本/\\\"quoted\" \xff"},
  };
  for (const auto& c : cases) get("tessaryn_lib::test")->info("File queued for ingestion (position 1): {}", c.text);
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].shown);
    EXPECT_NE(lines[i].find(" INFO tessaryn_lib::test: File queued for ingestion (position 1): " + cases[i].shown),
              std::string::npos)
        << lines[i];
    for (char ch : lines[i]) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << lines[i];
  }
}
