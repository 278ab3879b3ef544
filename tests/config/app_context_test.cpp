#include <gtest/gtest.h>

#include "config/app_context.h"

namespace tessaryn::config {
namespace {

TEST(AppContext, PagesLiveOnTheAppOrigin) {
  EXPECT_EQ(app_url("index.html?notification=true"), "tessaryn://localhost/index.html?notification=true");
}

TEST(AppContext, ConfiguredPolicyText) {
  AppContext ctx = build_app_context();
  EXPECT_EQ(ctx.config.security.csp.to_string(),
            "default-src 'self'; "
            "img-src 'self' asset: asset://localhost data: blob:; "
            "media-src 'self' asset: asset://localhost file:; "
            "script-src 'self' blob:; "
            "style-src 'self' 'unsafe-inline'; "
            "connect-src 'self' ipc: ipc://localhost asset: asset://localhost; "
            "worker-src 'self' blob:; "
            "frame-ancestors 'none'; "
            "base-uri 'self'");
}

TEST(AppContext, HtmlPolicyAddsScriptHashesInOrder) {
  AppContext ctx = build_app_context();
  std::string expected_script = "script-src 'self' blob:";
  for (const auto& h : ctx.assets->global_script_hashes()) expected_script += " " + h;
  std::string csp = ctx.csp_for_page("/index.html");
  EXPECT_NE(csp.find("; " + expected_script + "; style-src 'self' 'unsafe-inline'; "), std::string::npos) << csp;
  EXPECT_EQ(csp.find("nonce"), std::string::npos);

  // A policy without 'self' in script-src gets it before the hashes; page
  // hashes follow the global ones.
  AssetTable table({}, {"'sha256-A'", "'sha256-B'"}, {{"/p.html", {"'sha256-P'"}}});
  ctx.assets = &table;
  ctx.config.security.csp = ContentSecurityPolicy{{{"default-src", {"'self'"}}, {"script-src", {"blob:"}}}};
  EXPECT_EQ(ctx.csp_for_page("/p.html"),
            "default-src 'self'; script-src blob: 'self' 'sha256-A' 'sha256-B' 'sha256-P'");
  EXPECT_EQ(ctx.csp_for_page("/other.html"), "default-src 'self'; script-src blob: 'self' 'sha256-A' 'sha256-B'");
  ctx.config.security.disable_csp_modification = true;
  EXPECT_EQ(ctx.csp_for_page("/p.html"), "default-src 'self'; script-src blob:");
}

TEST(DefaultIcon, RoundedCyanSquareWithWhiteCentre) {
  Icon icon = make_default_window_icon();
  ASSERT_EQ(icon.width, 16u);
  ASSERT_EQ(icon.height, 16u);
  ASSERT_EQ(icon.rgba.size(), 1024u);
  auto px = [&](int x, int y) { return &icon.rgba[(y * 16 + x) * 4]; };
  for (auto [x, y] : {std::pair{0, 0}, {15, 0}, {0, 15}, {15, 15}}) EXPECT_LT(px(x, y)[3], 32) << x << "," << y;
  for (auto [x, y] : {std::pair{7, 7}, {8, 7}, {7, 8}, {8, 8}}) {
    const auto* p = px(x, y);
    EXPECT_EQ(p[0], 255);
    EXPECT_EQ(p[1], 255);
    EXPECT_EQ(p[2], 255);
    EXPECT_EQ(p[3], 255);
  }
  // Opaque cyan between the dot and the ring, darker towards the bottom right.
  const auto* a = px(2, 8);
  const auto* b = px(13, 8);
  EXPECT_EQ(a[3], 255);
  EXPECT_LT(a[0], 20);
  EXPECT_GT(a[2], 180);
  EXPECT_GT(a[1], b[1]);
}

}  // namespace
}  // namespace tessaryn::config
