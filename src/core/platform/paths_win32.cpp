/*
 * Works out the Windows places for profile, data, interpreters and resources. Environment values
 * and the executable's path come from the system as UTF-16, and the search for python is left to a
 * child process. The folder helpers only join path pieces, without checking the disk.
 */
#include "core/platform/paths.h"
#include "core/platform/process.h"
#include "core/platform/win32_internal.h"

namespace kl::platform {

static std::optional<std::string> env_text(const wchar_t* name) {
    wchar_t buf[32768];
    DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
    // The call returns the length without the terminator on success, the needed size when the
    // buffer is too small, and 0 for an unset or empty variable. Only the first case leaves usable
    // text in buf.
    if (n == 0 || n >= 32768) return std::nullopt;
    return win32::narrow(std::wstring_view(buf, n));
}

std::optional<std::string> user_profile_dir() { return env_text(L"USERPROFILE"); }

std::optional<std::string> local_app_data_dir() { return env_text(L"LOCALAPPDATA"); }

std::filesystem::path venv_python(const std::filesystem::path& venv_dir) { return venv_dir / "Scripts" / "python.exe"; }

std::filesystem::path embedded_python(const std::filesystem::path& package_dir) {
    return package_dir / "python_embeded" / "python.exe";
}

std::filesystem::path installed_python(const std::filesystem::path& install_dir) { return install_dir / "python.exe"; }

std::filesystem::path user_programs_dir(const std::filesystem::path& profile) {
    return profile / "AppData" / "Local" / "Programs";
}

std::vector<std::filesystem::path> portable_package_places() {
    return {"C:\\ComfyUI_windows_portable", "D:\\ComfyUI_windows_portable", "E:\\ComfyUI_windows_portable",
            "C:\\ComfyUI", "D:\\ComfyUI"};
}

std::optional<std::string> where_python_output() {
    ProcessSpec s;
    s.program = "where.exe";
    s.args = {"python"};
    auto c = run_capture(s, std::chrono::minutes(1));
    // where.exe exits non-zero when it finds no match, so "not found" and "could not run" both end
    // here.
    if (!c || !c->succeeded()) return std::nullopt;
    return c->out;
}

std::optional<std::filesystem::path> executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        // A path that does not fit is cut and n equals the buffer size, so only a smaller n proves
        // the path is whole. Otherwise the buffer doubles, from 260 to 520 and on, and the call is
        // repeated.
        if (n < buf.size()) {
            buf.resize(n);
            return std::filesystem::path(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::filesystem::path> resource_dir() {
    auto exe = executable_path();
    if (!exe) return std::nullopt;
    return exe->parent_path();
}

}  // namespace kl::platform
