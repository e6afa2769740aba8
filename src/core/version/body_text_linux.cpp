// Reply bodies decoded with iconv.
#include <iconv.h>

#include <cctype>
#include <cerrno>

#include "core/platform/text.h"
#include "core/version/body_text.h"

namespace kl::version {
namespace {

// The converter name for a label. glibc's SHIFT_JIS turns '~' and '\' into U+203E and
// U+00A5, which breaks addresses; the Windows code page keeps ASCII as ASCII, as
// browsers do for every Shift_JIS label.
std::optional<std::string> iconv_name(std::string_view label) {
    std::string l = platform::ascii_lower(label);
    if (l.empty()) return "UTF-8";
    if (is_shift_jis(l)) return "CP932";
    // A label is a plain name; anything else (such as "//" suffixes) is not passed to iconv.
    for (unsigned char c : l)
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.' && c != ':' && c != '+') return std::nullopt;
    return l;
}

}  // namespace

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
