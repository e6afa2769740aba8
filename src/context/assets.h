#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kl {

struct AssetEntry {
    const char* path;  // "/index.html"
    const unsigned char* data;
    std::size_t size;
};

// The page files compiled into the program (generated at build time).
std::span<const AssetEntry> embedded_assets();

// Turns a request address's path part into a table key: query and fragment dropped,
// percent escapes decoded, "." and ".." segments refused (nullopt).
std::optional<std::string> asset_key_from_uri_path(std::string_view uri_path);

// Exact path, then path.html, path/index.html, and finally /index.html.
const AssetEntry* resolve_asset(std::span<const AssetEntry> table, std::string_view key);

// MIME type from the bytes first, then from the file name's extension.
std::string asset_mime_type(std::string_view path, const unsigned char* data, std::size_t size);

struct ByteRange {
    std::size_t first;
    std::size_t last;  // inclusive
};
enum class RangeResult { None, Ok, Unsatisfiable };
// One "bytes=a-b", "bytes=a-" or "bytes=-n" range against a body of `size` bytes.
RangeResult parse_range_header(std::string_view header, std::size_t size, ByteRange& out);

}  // namespace kl
