/*
 * Cleans, splits and converts byte strings without assuming that they are valid UTF-8. The private
 * decode() is the shared base: it checks one sequence at a time, and its callers step forward by
 * the length it returns. They differ in what they do with a bad byte: lossy_utf8 replaces it,
 * split_unicode_ws keeps it as it is. The remaining helpers work on single bytes.
 */
#include "core/platform/text.h"

#include <cctype>
#include <charconv>

namespace kl::platform {

namespace {
// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t decode(std::string_view s, size_t i, char32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t len;
    if (c < 0x80) {
        cp = c;
        // C0 and C1 could only start overlong forms and F5 upwards would pass U+10FFFF, so the
        // ranges below leave them out.
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    // Each continuation byte adds six bits: E3 80 80 goes from 3 to 0xC0 to 0x3000, the
    // ideographic space.
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 would be 0), values above U+10FFFF and surrogates (ED A0 80
    // would be U+D800).
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

bool unicode_space(char32_t c) {
    return (c >= 9 && c <= 13) || c == ' ' || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        char32_t cp;
        size_t n = decode(bytes, i, cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Stepping one byte lets decoding resume at the next valid start; a cut-off E3 80
            // therefore gives two replacement characters.
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string trim(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return std::string(s.substr(a, b - a));
}

std::vector<std::string> split_unicode_ws(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        size_t n = decode(s, i, cp);
        if (n == 0) {
            cur += s[i];
            ++i;
            continue;
        }
        if (unicode_space(cp)) {
            if (!cur.empty()) out.push_back(std::move(cur));
            // A moved-from string has unspecified content, so it is emptied before the next piece
            // is collected.
            cur.clear();
        } else {
            cur.append(s.substr(i, n));
        }
        i += n;
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string o(s);
    for (auto& c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return o;
}

std::string ascii_lower(std::string_view s) {
    std::string o(s);
    for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return o;
}

bool parse_u64(std::string_view s, unsigned long long& out) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    // The digit test after the optional plus refuses "++5", "+-5" and a lone "+".
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // Both tests are needed: overflow sets ec, while "12x" parses as 12 and stops early. In that
    // second case out has already been changed although the result is false.
    return ec == std::errc() && p == s.data() + s.size();
}

std::string lower_hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace kl::platform
