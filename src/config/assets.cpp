#include <brotli/decode.h>

#include <algorithm>

#include "config/app_context.h"
#include "config/generated_assets.h"

namespace tessaryn::config {

AssetTable::AssetTable(std::vector<PackedAsset> assets, std::vector<std::string> global_script_hashes,
                       std::map<std::string, std::vector<std::string>> page_script_hashes)
    : assets_(std::move(assets)),
      global_hashes_(std::move(global_script_hashes)),
      page_hashes_(page_script_hashes.begin(), page_script_hashes.end()) {
  std::sort(assets_.begin(), assets_.end(), [](const PackedAsset& a, const PackedAsset& b) { return a.key < b.key; });
}

const std::vector<std::string>& AssetTable::page_script_hashes(std::string_view key) const {
  static const std::vector<std::string> kNone;
  auto it = page_hashes_.find(key);
  return it == page_hashes_.end() ? kNone : it->second;
}

const PackedAsset* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(assets_.begin(), assets_.end(), key,
                             [](const PackedAsset& a, std::string_view k) { return a.key < k; });
  return (it != assets_.end() && it->key == key) ? &*it : nullptr;
}

std::optional<std::string> AssetTable::unpack(std::string_view key) const {
  const PackedAsset* a = find(key);
  if (a == nullptr) return std::nullopt;
  std::string out(a->unpacked_size, '\0');
  size_t size = out.size();
  auto rc = BrotliDecoderDecompress(a->compressed.size(), reinterpret_cast<const uint8_t*>(a->compressed.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != a->unpacked_size) return std::nullopt;
  return out;
}

const AssetTable& embedded_assets() {
  static const AssetTable table = [] {
    std::vector<PackedAsset> assets;
    for (const auto& g : generated::assets())
      assets.push_back({g.key, {reinterpret_cast<const char*>(g.data), g.size}, g.unpacked_size});
    std::vector<std::string> hashes(generated::script_hashes().begin(), generated::script_hashes().end());
    std::map<std::string, std::vector<std::string>> pages;
    for (const char* page : generated::pages()) pages[page] = {};
    return AssetTable(std::move(assets), std::move(hashes), std::move(pages));
  }();
  return table;
}

std::string_view content_type_for(std::string_view key) {
  struct Type {
    std::string_view ext;
    std::string_view mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},    {".js", "text/javascript"},    {".mjs", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"}, {".json", "application/json"}, {".png", "image/png"},       {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},  {".wasm", "application/wasm"},
  };
  size_t slash = key.rfind('/');
  size_t dot = key.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = key.substr(dot);
    for (const auto& t : kTypes)
      if (t.ext == ext) return t.mime;
  }
  return "application/octet-stream";
}

}  // namespace tessaryn::config
