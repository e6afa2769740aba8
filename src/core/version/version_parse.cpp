/*
 * Reads the status and the advertisement fields out of a version reply by plain string search
 * instead of an XML parser, so a tag with attributes is not recognised. parse_version_xml drives
 * the work: xml_tag_text cuts out and trims the text between two tags, and decode_html_entities
 * then resolves its entities. Missing or unclosed tags give empty strings, not errors. The helpers
 * work on UTF-8 bytes and step by code point, so that wide blanks are recognised as well.
 */
#include "core/version/version_parse.h"

#include <algorithm>
#include <cctype>

namespace kl::version {
namespace {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at i; `len` gets its byte length (1 for a stray byte).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    // The high bits of the first byte give the length, and each further byte adds six bits. For E3
    // 80 80, n is 3 and c goes from 3 to 0xC0 to 0x3000, the ideographic space. The index must lie
    // inside the text; `len` is at least 1, so scanning loops always advance.
    auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
        len = 1;
        return 0xFFFD;
    }
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    len = static_cast<std::size_t>(n);
    return c;
}

// Byte offset where the code point ending at `end` starts.
std::size_t start_of_last(std::string_view s, std::size_t end) {
    // Needs `end` above zero. It steps back over at most three continuation bytes, as a code point
    // has no more than four bytes; on malformed text the result may not be a real start, which
    // trim_unicode checks.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
    return i;
}

// Builds the result in one pass, so inserted text is not searched again. `from` must not be empty,
// or the position would never move.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    for (;;) {
        auto hit = s.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(s, pos, hit - pos).append(to);
        pos = hit + from.size();
    }
    out.append(s, pos, std::string::npos);
    s = std::move(out);
}

// Where an address found inside running text ends.
std::size_t address_end(std::string_view s, std::size_t from) {
    std::size_t i = from;
    while (i < s.size()) {
        std::size_t len;
        char32_t c = decode_at(s, i, len);
        // An '&' does not stop the scan, so an escaped ampersand stays part of the address and is
        // decoded by the caller.
        if (is_unicode_space(c) || c == '"' || c == '\'' || c == '<' || c == '>') break;
        i += len;
    }
    return i;
}

bool starts_with_web_scheme(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

}  // namespace

nlohmann::ordered_json to_json(const VersionStatus& s) {
    nlohmann::ordered_json j;
    j["status"] = s.status;
    j["ad_text"] = s.ad_text;
    j["ad_url"] = s.ad_url;
    j["ad_icon"] = s.ad_icon;
    j["ad_enabled"] = s.ad_enabled;
    return j;
}

std::string trim_unicode(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e) {
        std::size_t len;
        if (!is_unicode_space(decode_at(text, b, len))) break;
        b += len;
    }
    while (e > b) {
        // The code point found must end exactly at `e`; if it does not, the bytes are malformed
        // and are kept.
        std::size_t s = start_of_last(text, e), len;
        if (s < b || !is_unicode_space(decode_at(text, s, len)) || s + len != e) break;
        e = s;
    }
    return std::string(text.substr(b, e - b));
}

std::string xml_tag_text(std::string_view text, std::string_view name) {
    std::string open = "<" + std::string(name) + ">";
    std::string close = "</" + std::string(name) + ">";
    auto start = text.find(open);
    if (start == std::string_view::npos) return {};
    start += open.size();
    auto end = text.find(close, start);
    if (end == std::string_view::npos) return {};
    return trim_unicode(text.substr(start, end - start));
}

std::string decode_html_entities(std::string_view text) {
    std::string s(text);
    replace_all(s, "&lt;", "<");
    replace_all(s, "&gt;", ">");
    replace_all(s, "&quot;", "\"");
    replace_all(s, "&apos;", "'");
    replace_all(s, "&#39;", "'");
    // The ampersand comes last so that one call removes one level of escaping: "&amp;lt;" becomes
    // "&lt;" and not "<".
    replace_all(s, "&amp;", "&");
    return s;
}

VersionStatus parse_version_xml(std::string_view text) {
    VersionStatus v;
    v.status = decode_html_entities(xml_tag_text(text, "status"));
    std::string info = xml_tag_text(text, "info");
    // With the block absent, unclosed or blank, only the status is filled in and the other fields
    // keep their defaults.
    if (info.empty()) return v;

    // A block whose inner markup arrived escaped is unescaped once as a whole.
    bool raw = info.find("<text>") != std::string::npos || info.find("<url>") != std::string::npos ||
               info.find("<icon>") != std::string::npos;
    // In an escaped block, "A &amp;amp; B" becomes "A &amp; B" here and "A & B" when its field is
    // decoded below. A raw block is left alone, so an escaped '<' inside a text cannot turn into a
    // tag before the fields are cut out.
    std::string inner = raw ? info : decode_html_entities(info);

    v.ad_text = decode_html_entities(xml_tag_text(inner, "text"));
    v.ad_icon = decode_html_entities(xml_tag_text(inner, "icon"));

    std::string tagged = decode_html_entities(xml_tag_text(inner, "url"));
    v.ad_url = tagged;
    if (!starts_with_web_scheme(tagged)) {
        // The url tag gave no web address, so the whole block is searched, https first even when
        // an http address stands earlier. If neither is found, ad_url keeps the tag's text.
        for (std::string_view prefix : {"https://", "http://"}) {
            auto at = inner.find(prefix);
            if (at == std::string::npos) continue;
            std::string found =
                decode_html_entities(trim_unicode(std::string_view(inner).substr(at, address_end(inner, at) - at)));
            if (!found.empty()) {
                v.ad_url = found;
                break;
            }
        }
    }

    std::string enabled = xml_tag_text(inner, "enabled");
    if (!enabled.empty()) {
        std::transform(enabled.begin(), enabled.end(), enabled.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Any other non-empty value, such as "on" or "0", switches the advertisement off.
        v.ad_enabled = enabled == "1" || enabled == "yes" || enabled == "true";
    } else {
        // Without a usable enabled tag, the advertisement is on when it has both a text and an
        // address.
        v.ad_enabled = !v.ad_text.empty() && !v.ad_url.empty();
    }
    return v;
}

}  // namespace kl::version
