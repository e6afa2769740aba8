/*
 * Checks a relative name and returns the first reason to refuse it. Tests on the whole name come
 * first, then each component between slashes of either kind is judged by itself, so a bad folder
 * in the middle is caught too.
 */
#include "core/downloader/model_names.h"

#include <algorithm>
#include <vector>

#include "core/platform/text.h"

namespace kl::downloader {
namespace {
// Windows reserves these names whatever their case or extension, so only the text before the first
// dot counts: "nul.txt" and "com1 .bin" both match.
bool reserved_device(std::string_view component) {
    std::string base = platform::ascii_upper(component.substr(0, component.find('.')));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    static const std::vector<std::string> names = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    if (std::find(names.begin(), names.end(), base) != names.end()) return true;
    if (base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) && base[3] >= '0' &&
        base[3] <= '9')
        return true;
    return false;
}
}  // namespace

std::optional<std::string> unsafe_relative_name(std::string_view name) {
    if (name.empty()) return "名前が空です";
    if (name.front() == '/' || name.front() == '\\') return "絶対パスは使えません";
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) return "制御文字は使えません";
        if (c == ':') return "ドライブ名や「:」は使えません";
    }
    std::size_t begin = 0;
    // The <= lets a trailing slash show up as an empty component: for "vae/" begin reaches 4, the
    // size, and the name is refused.
    while (begin <= name.size()) {
        std::size_t end = name.find_first_of("/\\", begin);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(begin, end - begin);
        if (part.empty()) return "空のフォルダ名は使えません";
        if (part == "..") return "親フォルダ (..) は使えません";
        if (part != "." && (part.back() == '.' || part.back() == ' ')) return "末尾がピリオドや空白の名前は使えません";
        if (reserved_device(part)) return "予約されたデバイス名は使えません";
        begin = end + 1;
    }
    return std::nullopt;
}

}  // namespace kl::downloader
