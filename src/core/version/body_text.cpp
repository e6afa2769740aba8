#include "core/version/body_text.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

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

// The converter name for a label. glibc's SHIFT_JIS turns '~' and '\' into U+203E and
// U+00A5, which breaks addresses; the Windows code page keeps ASCII as ASCII, as
// browsers do for every Shift_JIS label.
std::optional<std::string> iconv_name(std::string_view label) {
    std::string l = lower(label);
    if (l.empty()) return "UTF-8";
    for (const char* sjis :
         {"shift_jis", "shift-jis", "sjis", "ms_kanji", "csshiftjis", "x-sjis", "ms932", "windows-31j", "cp932"})
        if (l == sjis) return "CP932";
    // A label is a plain name; anything else (such as "//" suffixes) is not passed to iconv.
    for (unsigned char c : l)
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.' && c != ':' && c != '+') return std::nullopt;
    return l;
}

}  // namespace

std::string charset_of(std::string_view content_type) {
    std::size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        std::size_t next = content_type.find(';', pos + 1);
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

std::optional<std::string> decode_body(std::string_view body, std::string_view charset, std::string& error) {
    auto name = iconv_name(charset);
    iconv_t cd = name ? iconv_open("UTF-8", name->c_str()) : reinterpret_cast<iconv_t>(-1);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        error = "unsupported charset: " + std::string(charset);
        return std::nullopt;
    }
    std::string out;
    char* in = const_cast<char*>(body.data());
    std::size_t in_left = body.size();
    char buf[4096];
    for (;;) {
        char* o = buf;
        std::size_t o_left = sizeof buf;
        std::size_t r = in_left ? iconv(cd, &in, &in_left, &o, &o_left) : iconv(cd, nullptr, nullptr, &o, &o_left);
        out.append(buf, static_cast<std::size_t>(o - buf));
        if (r != static_cast<std::size_t>(-1)) {
            if (in_left == 0 && o == buf) break;  // all converted and flushed
            continue;
        }
        if (errno == E2BIG) continue;
        // EILSEQ (a bad byte) or EINVAL (cut off at the end): one replacement, go on after it.
        out.append("\xEF\xBF\xBD");
        if (errno == EINVAL) break;
        ++in;
        --in_left;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
    return out;
}

}  // namespace kl::version
