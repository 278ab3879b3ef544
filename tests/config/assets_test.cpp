#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "config/app_context.h"
#include "util/base64.h"
#include "util/file.h"
#include "util/hash.h"

namespace fs = std::filesystem;

namespace tessaryn::config {
namespace {

fs::path dist_dir() { return fs::path(std::getenv("TESSARYN_BINARY_DIR")) / "ui-dist"; }

std::string policy_hash(const std::string& bytes) {
  std::string hex = sha256_hex(bytes), raw;
  for (size_t i = 0; i < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return "'sha256-" + base64_encode(raw) + "'";
}

TEST(AssetTable, EveryBuiltFileIsAKeyAndUnpacksToItsBytes) {
  const AssetTable& table = embedded_assets();
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(dist_dir())) {
    if (!e.is_regular_file()) continue;
    std::string key = "/" + fs::relative(e.path(), dist_dir()).generic_string();
    on_disk.insert(key);
    auto bytes = table.unpack(key);
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_EQ(*bytes, read_file(e.path()).value()) << key;
    EXPECT_LT(table.find(key)->compressed.size(), bytes->size() + 64) << key;
  }
  std::set<std::string> keys;
  for (const auto& a : table.assets()) keys.insert(std::string(a.key));
  EXPECT_EQ(keys, on_disk);
  EXPECT_TRUE(keys.count("/index.html"));
  EXPECT_TRUE(keys.count("/favicon.svg"));
}

TEST(AssetTable, ScriptHashesCoverTheScriptAssetsInterfaceFirst) {
  const AssetTable& table = embedded_assets();
  std::vector<std::string> scripts;
  for (const auto& a : table.assets()) {
    std::string_view k = a.key;
    if (k.ends_with(".js") || k.ends_with(".mjs")) scripts.emplace_back(k);
  }
  ASSERT_FALSE(scripts.empty());
  ASSERT_EQ(table.global_script_hashes().size(), scripts.size());
  // The page's own module script comes first.
  std::string html = *table.unpack("/index.html");
  std::string first;
  for (const auto& s : scripts)
    if (html.find("src=\"" + s + "\"") != std::string::npos) first = s;
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(table.global_script_hashes().front(), policy_hash(*table.unpack(first)));
  std::set<std::string> expected, got(table.global_script_hashes().begin(), table.global_script_hashes().end());
  for (const auto& s : scripts) expected.insert(policy_hash(*table.unpack(s)));
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(table.page_script_hashes("/index.html").empty());
}

TEST(AssetTable, UnknownKeysAndBrokenBytes) {
  const AssetTable& table = embedded_assets();
  for (const char* key : {"", "/", "index.html", "/nope.js", "/assets/", "/index.html/", "/INDEX.HTML"}) {
    EXPECT_EQ(table.find(key), nullptr) << key;
    EXPECT_FALSE(table.unpack(key).has_value()) << key;
  }
  AssetTable broken({{"/x.js", "not brotli at all", 40}}, {}, {});
  EXPECT_NE(broken.find("/x.js"), nullptr);
  EXPECT_FALSE(broken.unpack("/x.js").has_value());
}

TEST(ContentTypes, ByExtension) {
  struct Case {
    const char* key;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-x.js", "text/javascript"},
      {"/assets/pdf.worker.min-x.mjs", "text/javascript"},
      {"/assets/index-x.css", "text/css"},
      {"/favicon.svg", "image/svg+xml"},
      {"/assets/blob", "application/octet-stream"},
      {"/a.b/c", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.key), c.type) << c.key;
}

TEST(Serve, PagesAndAssetsOfTheAppOrigin) {
  AppContext ctx = build_app_context();
  auto main = ctx.serve("/index.html");
  auto popup = ctx.serve("/index.html?notification=true");
  ASSERT_TRUE(main && popup);
  EXPECT_EQ(main->bytes, popup->bytes);
  EXPECT_EQ(main->csp, popup->csp);
  EXPECT_EQ(main->csp, ctx.csp_for_page("/index.html"));
  EXPECT_EQ(main->content_type, "text/html");
  EXPECT_EQ(popup->key, "/index.html");
  EXPECT_NE(main->bytes.find("<div id=\"root\"></div>"), std::string::npos);
  ASSERT_TRUE(ctx.serve("/").has_value());
  EXPECT_EQ(ctx.serve("/")->key, "/index.html");
  EXPECT_EQ(ctx.serve("index.html#top")->key, "/index.html");

  auto icon = ctx.serve("/favicon.svg");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->content_type, "image/svg+xml");
  EXPECT_TRUE(icon->csp.empty());
  EXPECT_FALSE(ctx.serve("/missing.html").has_value());
  EXPECT_FALSE(ctx.serve("/../etc/passwd").has_value());
}

}  // namespace
}  // namespace tessaryn::config
