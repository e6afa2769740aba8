/*
 * Turns a request path into a table entry, picks the MIME type to send with it and works out which
 * bytes a Range header asks for. A path is first decoded and checked into a key, and that key is
 * then looked up with fallbacks that end at the start page. The functions share no state and work
 * only on their arguments, so they can be called in any order or from several threads.
 */
#include "context/assets.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace kl {

namespace {
// Returns 0 to 15 for a hex digit in either case, or -1, which the caller takes as a malformed
// escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

const AssetEntry* find_exact(std::span<const AssetEntry> table, std::string_view key) {
    for (const auto& e : table)
        if (key == e.path) return &e;
    return nullptr;
}
}  // namespace

// Decoding comes before the segment check, so "/%2e%2e/x" is refused just like "/../x". Trailing
// slashes are dropped at the end: "/docs/" gives "/docs", while "/" stays "/".
std::optional<std::string> asset_key_from_uri_path(std::string_view p) {
    // Cut before decoding, so an escaped "%3F" or "%23" stays part of the name instead of starting
    // a query or fragment.
    auto cut = p.find_first_of("?#");
    if (cut != std::string_view::npos) p = p.substr(0, cut);
    std::string decoded;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '%') {
            // Both digits must lie inside the path: "/a%4" is refused, while "/a%41" becomes
            // "/aA".
            if (i + 2 >= p.size()) return std::nullopt;
            int hi = hex_value(p[i + 1]), lo = hex_value(p[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            decoded.push_back(static_cast<char>(hi * 16 + lo));
            // Skips the two digits; the loop's own increment passes the percent sign. The decoded
            // character is not examined again, so "%2541" gives "%41".
            i += 2;
        } else {
            decoded.push_back(p[i]);
        }
    }
    // Table keys begin with a slash, so "index.html" becomes "/index.html" and an empty path
    // becomes "/".
    if (decoded.empty() || decoded[0] != '/') decoded.insert(decoded.begin(), '/');
    // Segments "." and ".." never name an asset; a NUL never does either.
    std::size_t start = 1;
    // start may equal the size after a trailing slash; the segment is then empty and passes.
    while (start <= decoded.size()) {
        auto end = decoded.find('/', start);
        if (end == std::string::npos) end = decoded.size();
        auto seg = std::string_view(decoded).substr(start, end - start);
        if (seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos ||
            seg.find('\\') != std::string_view::npos)
            return std::nullopt;
        start = end + 1;
    }
    while (decoded.size() > 1 && decoded.back() == '/') decoded.pop_back();
    return decoded;
}

// For "/about" the order is "/about", "/about.html", "/about/index.html", "/index.html". An
// unknown path therefore gets the start page, and null comes back only when the table has no
// "/index.html".
const AssetEntry* resolve_asset(std::span<const AssetEntry> table, std::string_view key) {
    std::string k(key);
    // Emptying the root key makes the third lookup read "/index.html" rather than "//index.html".
    if (k == "/") k.clear();
    if (!k.empty())
        if (auto* e = find_exact(table, k)) return e;
    if (auto* e = find_exact(table, k + ".html")) return e;
    if (auto* e = find_exact(table, k + "/index.html")) return e;
    return find_exact(table, "/index.html");
}

// Signatures win over the extension, so PNG bytes in a file named "x.jpg" are sent as image/png.
// Text formats have no signature here and rely on the table below.
std::string asset_mime_type(std::string_view path, const unsigned char* d, std::size_t n) {
    auto starts = [&](std::initializer_list<unsigned char> sig, std::size_t at = 0) {
        // The length check must come first: std::equal would otherwise read past the end of a
        // short or empty body.
        if (n < at + sig.size()) return false;
        return std::equal(sig.begin(), sig.end(), d + at);
    };
    if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
    if (starts({0xFF, 0xD8, 0xFF})) return "image/jpeg";
    if (starts({'G', 'I', 'F', '8'})) return "image/gif";
    // WebP and WAV share the RIFF header; the four bytes at offset 8, after the chunk size, tell
    // them apart.
    if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8)) return "image/webp";
    if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'A', 'V', 'E'}, 8)) return "audio/wav";
    if (starts({'w', 'O', 'F', '2'})) return "font/woff2";
    if (starts({'w', 'O', 'F', 'F'})) return "font/woff";
    if (starts({0x1A, 0x45, 0xDF, 0xA3})) return "video/webm";
    // In MP4 the box length fills the first four bytes, so the tag is looked for at offset 4.
    if (starts({'f', 't', 'y', 'p'}, 4)) return "video/mp4";
    // These four bytes are too common to identify an icon alone, so the name must agree.
    if (starts({0x00, 0x00, 0x01, 0x00}) && ends_with(path, ".ico")) return "image/x-icon";
    if (starts({'%', 'P', 'D', 'F'})) return "application/pdf";

    static const std::pair<const char*, const char*> by_ext[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
        {".bak", "application/octet-stream"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".wav", "audio/wav"},
        {".mp4", "video/mp4"},
        {".webm", "video/webm"},
        {".mp3", "audio/mpeg"},
        {".wasm", "application/wasm"},
    };
    // Lowered copy, so "A.PNG" matches ".png"; the icon test above compares the path as given.
    std::string lower(path);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (auto& [ext, type] : by_ext)
        if (ends_with(lower, ext)) return type;
    return "application/octet-stream";
}

// None means the header is ignored, Unsatisfiable that it is well formed but selects no byte. out
// is written only on Ok.
RangeResult parse_range_header(std::string_view h, std::size_t size, ByteRange& out) {
    auto trim = [](std::string_view s) {
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
        return s;
    };
    h = trim(h);
    if (h.substr(0, 6) != "bytes=") return RangeResult::None;
    h = trim(h.substr(6));
    if (h.find(',') != std::string_view::npos) return RangeResult::None;  // several ranges: send the whole body
    auto dash = h.find('-');
    if (dash == std::string_view::npos) return RangeResult::None;
    auto parse_num = [](std::string_view s, std::size_t& v) {
        // Nineteen digits stay below 10^19, which fits in 64 bits, so the sum cannot wrap there.
        if (s.empty() || s.size() > 19) return false;
        v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<std::size_t>(c - '0');
        }
        return true;
    };
    auto a = trim(h.substr(0, dash)), b = trim(h.substr(dash + 1));
    std::size_t first = 0, last = 0;
    if (a.empty()) {
        std::size_t suffix;
        if (!parse_num(b, suffix)) return RangeResult::None;
        if (suffix == 0 || size == 0) return RangeResult::Unsatisfiable;
        // With size 1000, "bytes=-200" gives 800 to 999; "bytes=-2000" is longer than the body and
        // gives 0 to 999.
        first = suffix >= size ? 0 : size - suffix;
        last = size - 1;
    } else {
        if (!parse_num(a, first)) return RangeResult::None;
        if (b.empty()) {
            last = size ? size - 1 : 0;
        } else {
            // A reversed range such as "5-2" counts as malformed, not as unsatisfiable.
            if (!parse_num(b, last) || last < first) return RangeResult::None;
            // With size 1000, "900-5000" is shortened to 900 to 999. For an empty body the 0 only
            // avoids wrapping below zero, since the check below then refuses the range.
            if (last >= size) last = size ? size - 1 : 0;
        }
        if (first >= size) return RangeResult::Unsatisfiable;
    }
    out = {first, last};
    return RangeResult::Ok;
}

}  // namespace kl
