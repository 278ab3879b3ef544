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
