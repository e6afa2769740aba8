// Reply bodies decoded with the system's code pages.
#include <cctype>

#include "core/platform/text.h"
#include "core/platform/win32_internal.h"
#include "core/version/body_text.h"

namespace kl::version {
namespace {

// The code page for a label; 0 when the system has none for it.
UINT code_page(std::string_view label) {
    std::string l = platform::ascii_lower(label);
    if (l.empty()) return CP_UTF8;
    if (is_shift_jis(l)) return 932;
    static const struct {
        const char* label;
        UINT page;
    } pages[] = {
        {"utf-8", CP_UTF8},  {"utf8", CP_UTF8},      {"unicode-1-1-utf-8", CP_UTF8},
        {"euc-jp", 20932},   {"x-euc-jp", 20932},    {"iso-2022-jp", 50220},
        {"us-ascii", 20127}, {"ascii", 20127},       {"iso-8859-1", 28591},
        {"latin1", 28591},   {"windows-1252", 1252}, {"cp1252", 1252},
        {"euc-kr", 51949},   {"gb2312", 936},        {"gbk", 936},
        {"big5", 950},       {"koi8-r", 20866},      {"windows-1251", 1251},
    };
    for (const auto& p : pages)
        if (l == p.label) return p.page;
    return 0;
}

}  // namespace

std::optional<std::string> decode_body(std::string_view body, std::string_view charset, std::string& error) {
    UINT page = code_page(charset);
    CPINFO info;
    if (page == 0 || (page != CP_UTF8 && !::GetCPInfo(page, &info))) {
        error = "unsupported charset: " + std::string(charset);
        return std::nullopt;
    }
    if (body.empty()) return std::string();
    // Without MB_ERR_INVALID_CHARS a bad sequence becomes U+FFFD (or the page's default character).
    int n = ::MultiByteToWideChar(page, 0, body.data(), static_cast<int>(body.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(page, 0, body.data(), static_cast<int>(body.size()), wide.data(), n);
    return platform::win32::narrow(wide);
}

}  // namespace kl::version
