/*
 * Extracts the charset label from a Content-Type value, in the case it was sent, and matches
 * lower-case labels against the Shift_JIS spellings.
 */
#include "core/version/body_text.h"

#include <algorithm>
#include <cctype>

namespace kl::version {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool is_shift_jis(std::string_view lower_label) {
    for (const char* sjis :
         {"shift_jis", "shift-jis", "sjis", "ms_kanji", "csshiftjis", "x-sjis", "ms932", "windows-31j", "cp932"})
        if (lower_label == sjis) return true;
    return false;
}

// Skips the media type before the first ';' and takes the first charset parameter. The name is
// matched without regard to case, and blanks and one pair of quotes are removed: text/html;
// Charset="UTF-8" gives UTF-8.
std::string charset_of(std::string_view content_type) {
    std::size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        std::size_t next = content_type.find(';', pos + 1);
        // The last parameter has no ';' after it, so npos is passed as the length and substr takes
        // the rest.
        std::string_view param = content_type.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1);
        auto eq = param.find('=');
        if (eq != std::string_view::npos && lower(trim_ascii(param.substr(0, eq))) == "charset") {
            std::string_view value = trim_ascii(param.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return std::string(trim_ascii(value));
        }
        pos = next;
    }
    return {};
}

}  // namespace kl::version
