// Interface of the source that the build generates from the interface's
// build output (see tools/pack_assets.cpp).
#pragma once

#include <cstddef>
#include <span>

namespace tessaryn::config::generated {

struct GeneratedAsset {
  const char* key;
  const unsigned char* data;  // Brotli
  std::size_t size;
  std::size_t unpacked_size;
};

std::span<const GeneratedAsset> assets();
// "'sha256-...'" per script asset: interface script, pdf worker, others.
std::span<const char* const> script_hashes();
// HTML keys; none has inline scripts, so their own hash lists are empty.
std::span<const char* const> pages();

}  // namespace tessaryn::config::generated
