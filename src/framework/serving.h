// Pure pieces of page serving: byte ranges, content types, the path scope
// and the two schemes' URL forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryn::framework {

inline constexpr std::string_view kAppScheme = "tessaryn";
inline constexpr std::string_view kAppOrigin = "tessaryn://localhost";
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAssetOrigin = "asset://localhost";

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  std::uint64_t length() const { return end - start + 1; }
};

enum class RangeKind { Whole, Partial, Unsatisfiable };

struct RangeAnswer {
  RangeKind kind = RangeKind::Whole;
  ByteRange range;
};

// A Range header against a file of `size` bytes. Absent -> Whole; a valid
// first range -> Partial (end clamped to the file); anything else -> Unsatisfiable.
RangeAnswer parse_range(std::optional<std::string_view> header, std::uint64_t size);

// Content type by extension (lower-cased), GIO's guess as fallback,
// "application/octet-stream" when nothing is known.
std::string content_type_for_path(std::string_view path);

// "**" matches any run of characters, "*" any run without "/", "?" one
// character other than "/".
bool glob_match(std::string_view pattern, std::string_view path);

// "tessaryn://localhost/index.html?x" -> "/index.html"; "/" -> "/index.html".
// nullopt when the URI is not of the app origin.
std::optional<std::string> app_asset_key(std::string_view uri);

// "asset://localhost/%2Fhome%2Fa.pdf" -> "/home/a.pdf". nullopt when the URI
// is not of the asset origin or does not decode to an absolute path.
std::optional<std::string> asset_path_from_uri(std::string_view uri);

// The asset-protocol URL of a local file (what the page's convertFileSrc makes).
std::string asset_url_for_path(std::string_view path);

// "scheme://host[:port]" of a URI, lower-cased scheme; empty when it has none.
std::string origin_of(std::string_view uri);

}  // namespace tessaryn::framework
