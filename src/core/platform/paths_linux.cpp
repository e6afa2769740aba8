/*
 * Works out the Linux places for profile, data, interpreters and resources from environment
 * variables, the PATH and the running executable. The interpreter and program folder helpers only
 * join path pieces and do not check that the result exists. Lookups that can fail give an empty
 * optional, which resource_dir() passes on from executable_path().
 */
#include <unistd.h>

#include <cstdlib>

#include "core/platform/paths.h"
#include "core/platform/process.h"

namespace kl::platform {

// An empty variable counts as unset, so the callers move on to their next fallback instead of
// building a path on an empty base.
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

std::filesystem::path installed_python(const std::filesystem::path& install_dir) {
    return install_dir / "bin" / "python3";
}

std::filesystem::path user_programs_dir(const std::filesystem::path& profile) {
    return profile / ".local" / "share" / "Programs";
}

std::vector<std::filesystem::path> portable_package_places() { return {}; }

// No process needed here: the PATH is searched in-process, so it cannot hang.
std::optional<std::string> where_python_output() {
    // Both names may be found; the python line then comes before the python3 line, each ended by a
    // newline.
    std::string out;
    for (const char* name : {"python", "python3"}) {
        if (auto p = find_on_path(name)) out += *p + "\n";
    }
    if (out.empty()) return std::nullopt;
    return out;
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
    // The first parent drops the file name and the second drops bin: /usr/bin/app gives
    // /usr/share/app. Renaming the executable therefore changes the folder looked for.
    return exe->parent_path().parent_path() / "share" / exe->filename();
}

}  // namespace kl::platform
