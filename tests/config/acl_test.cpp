#include <gtest/gtest.h>

#include "config/app_context.h"

namespace tessaryn::config {
namespace {

const Acl& acl() {
  static const Acl a = make_acl();
  return a;
}

constexpr bool kApp = true;

TEST(LabelMatches, Patterns) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  } cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "", false},
      {"notification-*", "notification-6f1c2c1e-8a4b-4c53-9d2e-0a1b2c3d4e5f", true},
      {"notification-*", "notification-", true},
      {"notification-*", "notification", false},
      {"notification-*", "xnotification-1", false},
      {"*", "", true},
      {"a*b*c", "a-b-b-c", true},
      {"a*b*c", "a-c-b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(label_matches(c.pattern, c.label), c.match) << c.pattern << " ~ " << c.label;
}

TEST(Acl, AdmitsAndRefusesByWindow) {
  const std::string popup = "notification-0b6c3d2e-1f4a-4b5c-8d9e-aabbccddeeff";
  struct Case {
    std::string cmd;
    std::string label;
    bool admitted;
  } cases[] = {
      {"plugin:event|listen", "main", true},
      {"plugin:event|unlisten", popup, true},
      {"plugin:window|hide", "main", true},
      {"plugin:dialog|open", "main", true},
      {"plugin:shell|open", "main", true},
      {"plugin:window|set_size", popup, true},
      {"plugin:window|set_position", popup, true},
      {"plugin:window|outer_size", popup, true},
      {"plugin:window|close", popup, true},
      {"plugin:window|set_size", "main", false},
      {"plugin:window|set_position", "main", false},
      {"plugin:window|start_dragging", "main", false},
      {"plugin:window|start_dragging", popup, false},
      // A pop-up places itself and closes; it may not reach past its card.
      {"plugin:window|minimize", popup, false},
      {"plugin:window|set_title", popup, false},
      {"plugin:webview|create_webview", popup, false},
      {"plugin:shell|execute", popup, false},
      {"plugin:fs|read_file", popup, false},
      {"plugin:window|minimize", "main", false},
      {"plugin:window|set_title", "main", false},
      {"plugin:fs|read_file", "main", false},
      {"plugin:fs|write_file", popup, false},
      {"plugin:fs|exists", "main", false},
      {"plugin:shell|execute", "main", false},
      {"plugin:shell|spawn", "main", false},
      {"plugin:global-shortcut|register", "main", true},
      {"plugin:global-shortcut|unregister_all", "main", false},
      {"plugin:webview|create_webview", "main", false},
      {"plugin:nope|nothing", "main", false},
      {"plugin:event|listen", "settings", false},
      {"plugin:event|listen", "", false},
      {"notification_window_ready", popup, true},
      {"focus_main_window_with_highlights", popup, true},
      {"get_documents", "settings", true},
      {"no_such_command", "main", true},
  };
  for (const auto& c : cases) {
    auto refusal = acl().check(c.cmd, c.label, kApp);
    EXPECT_EQ(!refusal.has_value(), c.admitted) << c.cmd << " in " << c.label;
    if (refusal) {
      EXPECT_EQ(*refusal, "Command " + c.cmd + " not allowed by ACL");
    }
  }
}

TEST(Acl, OtherOriginsGetNothing) {
  EXPECT_EQ(acl().check("get_documents", "main", false), "Command get_documents not allowed by ACL");
  EXPECT_TRUE(acl().check("plugin:event|listen", "main", false).has_value());
}

TEST(Acl, DuplicateAndDeniedGrants) {
  std::vector<PermissionManifest> m = {{"core:window", {"close", "hide", "show"}, {"allow-close", "allow-hide"}}};
  Capability twice{"a", "", {"main"}, {"core:window:allow-close", "core:window:default"}, true, {}};
  Capability again{"b", "", {"main"}, {"core:window:allow-close"}, true, {}};
  GrantTable t = resolve_grants(m, {twice, again});
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t.at("plugin:window|close").size(), 1u);

  Capability deny{"c", "", {"main"}, {"core:window:deny-hide"}, true, {}};
  Capability remote{"d", "", {"*"}, {"core:window:allow-show"}, false, {"https://example.org"}};
  t = resolve_grants(m, {twice, deny, remote});
  EXPECT_EQ(t.count("plugin:window|hide"), 0u);
  EXPECT_EQ(t.count("plugin:window|show"), 0u);
  EXPECT_EQ(t.count("plugin:window|close"), 1u);
}

}  // namespace
}  // namespace tessaryn::config
