/*
 * Decides from the text of an address whether it may be opened, without resolving or contacting
 * anything. Both public checks first refuse control characters, then compare the lower-cased
 * scheme with a fixed list; is_web_url also looks at what follows it.
 */
#include "core/platform/url_policy.h"

#include <algorithm>
#include <cctype>

namespace kl {
namespace {
std::string scheme_of(const std::string& url) {
    auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return {};
    std::string s = url.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(s[0]))) return {};
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}
bool has_control_chars(const std::string& url) {
    // Taking unsigned char matters: bytes from 0x80 up would be negative as signed char and count
    // as below 0x20.
    return std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}
}  // namespace

bool url_scheme_allowed(const std::string& url) {
    if (has_control_chars(url)) return false;
    auto s = scheme_of(url);
    return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

bool is_web_url(const std::string& url) {
    if (has_control_chars(url)) return false;
    auto s = scheme_of(url);
    if (s != "http" && s != "https") return false;
    auto rest = url.substr(s.size() + 1);
    return rest.size() > 2 && rest.compare(0, 2, "//") == 0 && rest[2] != '/';
}
}  // namespace kl
