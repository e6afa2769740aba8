/*
 * Decides from the spelling alone whether a path names a Python interpreter; both slash kinds
 * separate, so Windows-made paths work everywhere.
 */
#include "core/platform/paths.h"

#include <algorithm>
#include <cctype>

namespace kl::platform {

bool is_python_name(std::string_view path) {
    auto slash = path.find_last_of("/\\");
    std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
    if (name == "python" || name == "python3") return true;
    // Size 8 is the bare "python3."; "python3.12" passes, while "python3.12-config" fails at the
    // dash.
    if (!name.starts_with("python3.") || name.size() == 8) return false;
    return std::all_of(name.begin() + 8, name.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace kl::platform
