#include "framework/serving.h"

#include <gtest/gtest.h>

namespace tessaryn::framework {
namespace {

TEST(ParseRange, Cases) {
  struct Case {
    std::optional<std::string_view> header;
    std::uint64_t size;
    RangeKind kind;
    std::uint64_t start, end;
  };
  const Case cases[] = {
      {std::nullopt, 16, RangeKind::Whole, 0, 15},
      {"bytes=0-0", 16, RangeKind::Partial, 0, 0},
      {"bytes=2-5", 16, RangeKind::Partial, 2, 5},
      {"bytes=10-", 16, RangeKind::Partial, 10, 15},
      {"bytes=10-99", 16, RangeKind::Partial, 10, 15},  // end clamped
      {"bytes=-3", 16, RangeKind::Partial, 13, 15},
      {"bytes=-99", 16, RangeKind::Partial, 0, 15},
      {"Bytes=1-2", 16, RangeKind::Partial, 1, 2},
      {"bytes = 1-2", 16, RangeKind::Unsatisfiable, 0, 0},
      {"bytes=1-2, 5-6", 16, RangeKind::Partial, 1, 2},  // first range only
      {"bytes=16-", 16, RangeKind::Unsatisfiable, 0, 0},
      {"bytes=5-2", 16, RangeKind::Unsatisfiable, 0, 0},
      {"bytes=-0", 16, RangeKind::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, RangeKind::Unsatisfiable, 0, 0},
      {"bytes=abc", 16, RangeKind::Unsatisfiable, 0, 0},
      {"bytes=1-x", 16, RangeKind::Unsatisfiable, 0, 0},
      {"bytes=-", 16, RangeKind::Unsatisfiable, 0, 0},
      {"lines=1-2", 16, RangeKind::Unsatisfiable, 0, 0},
      {"bytes=99999999999999999999999-", 16, RangeKind::Unsatisfiable, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_range(c.header, c.size);
    SCOPED_TRACE(std::string(c.header.value_or("<none>")));
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind != RangeKind::Unsatisfiable) {
      EXPECT_EQ(r.range.start, c.start);
      EXPECT_EQ(r.range.end, c.end);
    }
  }
}

TEST(ContentType, ByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-DA5Y93Ue.js", "text/javascript"},
      {"/assets/pdf.worker.min.mjs", "text/javascript"},
      {"/assets/index.css", "text/css"},
      {"/favicon.svg", "image/svg+xml"},
      {"/home/a/Report.PDF", "application/pdf"},
      {"/v/clip.mp4", "video/mp4"},
      {"/a/song.mp3", "audio/mpeg"},
      {"/s/capture_2024.png", "image/png"},
      {"/n/notes.md", "text/markdown"},
      {"/n/plain.txt", "text/plain"},
      {"/x/no-extension", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for_path(path), type) << path;
}

TEST(GlobMatch, Cases) {
  EXPECT_TRUE(glob_match("**/*", "/home/user/file.pdf"));
  EXPECT_TRUE(glob_match("**/*", "/file"));
  EXPECT_TRUE(glob_match("/home/*/x.txt", "/home/a/x.txt"));
  EXPECT_FALSE(glob_match("/home/*/x.txt", "/home/a/b/x.txt"));
  EXPECT_TRUE(glob_match("/home/**/x.txt", "/home/a/b/x.txt"));
  EXPECT_TRUE(glob_match("/tmp/?.txt", "/tmp/a.txt"));
  EXPECT_FALSE(glob_match("/tmp/?.txt", "/tmp/ab.txt"));
  EXPECT_FALSE(glob_match("/tmp/*", "/etc/passwd"));
}

TEST(SchemeUrls, AppKeys) {
  EXPECT_EQ(app_asset_key("tessaryn://localhost/index.html?notification=true"), "/index.html");
  EXPECT_EQ(app_asset_key("tessaryn://localhost/"), "/index.html");
  EXPECT_EQ(app_asset_key("tessaryn://localhost"), "/index.html");
  EXPECT_EQ(app_asset_key("tessaryn://localhost/assets/a.js#x"), "/assets/a.js");
  EXPECT_EQ(app_asset_key("tessaryn://localhostx/index.html"), std::nullopt);
  EXPECT_EQ(app_asset_key("https://localhost/index.html"), std::nullopt);
  EXPECT_EQ(app_asset_key("tessaryn://localhost/%zz"), std::nullopt);
  EXPECT_EQ(app_asset_key("tessaryn://localhost/a%00b"), std::nullopt);
}

TEST(SchemeUrls, AssetPathsRoundTrip) {
  for (const char* p : {"/home/u/a file é.pdf", "/tmp/100%/x#y?.txt", "/plain"}) {
    std::string url = asset_url_for_path(p);
    EXPECT_EQ(url.rfind("asset://localhost/", 0), 0u);
    EXPECT_EQ(asset_path_from_uri(url), p) << url;
  }
  EXPECT_EQ(asset_path_from_uri("asset://localhost/home/u/x.txt"), "/home/u/x.txt");
  EXPECT_EQ(asset_path_from_uri("asset://localhost/"), std::nullopt);
  EXPECT_EQ(asset_path_from_uri("asset://localhost/%2"), std::nullopt);
  EXPECT_EQ(asset_path_from_uri("asset://elsewhere/%2Fetc"), std::nullopt);
  EXPECT_EQ(asset_path_from_uri("asset://localhost/%2Fa%00b"), std::nullopt);
}

TEST(SchemeUrls, Origins) {
  EXPECT_EQ(origin_of("tessaryn://localhost/index.html?x"), "tessaryn://localhost");
  EXPECT_EQ(origin_of("HTTP://Example.com:8080/a"), "http://example.com:8080");
  EXPECT_EQ(origin_of("about:blank"), "");
}

}  // namespace
}  // namespace tessaryn::framework
