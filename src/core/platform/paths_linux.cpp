#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/platform/paths.h"

namespace kl::platform {

static std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> user_profile_dir() {
    if (auto v = env_text("USERPROFILE")) return v;
    return env_text("HOME");
}

std::optional<std::string> local_app_data_dir() {
    if (auto v = env_text("LOCALAPPDATA")) return v;
    if (auto v = env_text("XDG_DATA_HOME")) return v;
    if (auto h = env_text("HOME")) return *h + "/.local/share";
    return std::nullopt;
}

std::filesystem::path venv_python(const std::filesystem::path& venv_dir) { return venv_dir / "bin" / "python3"; }

std::filesystem::path embedded_python(const std::filesystem::path& package_dir) {
    return package_dir / "python_embeded" / "bin" / "python3";
}

bool is_python_name(std::string_view path) {
    auto slash = path.find_last_of("/\\");
    std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
    if (name == "python" || name == "python3") return true;
    if (!name.starts_with("python3.") || name.size() == 8) return false;
    return std::all_of(name.begin() + 8, name.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

std::optional<std::filesystem::path> resource_dir() {
    auto exe = executable_path();
    if (!exe) return std::nullopt;
    return exe->parent_path().parent_path() / "share" / exe->filename();
}

}  // namespace kl::platform
