#include <atomic>
#include <fstream>

#include "core/platform/files.h"
#include "core/platform/win32_internal.h"

namespace kl::platform {
namespace fs = std::filesystem;
using win32::Handle;

namespace {
std::atomic<unsigned> g_temp_counter{0};

DWORD write_all(HANDLE h, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD n = 0;
        if (!::WriteFile(h, p, chunk, &n, nullptr)) return ::GetLastError();
        if (n == 0) return ERROR_WRITE_FAULT;
        p += n;
        left -= n;
    }
    return 0;
}
}  // namespace

DWORD replace_by_rename(const fs::path& from, const fs::path& to) {
    // A reader that has the file open at this moment makes the rename fail: wait for it
    // (briefly) instead of losing the write.
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
        DWORD e = ::GetLastError();
        if ((e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) || attempt == 100) return e;
        ::Sleep(20);
    }
}

Result<std::optional<std::string>> read_file_if_present(const fs::path& path) {
    Handle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
        DWORD e = ::GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
        return make_error(win32::error_text(e));
    }
    std::string out;
    char buf[8192];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return make_error(win32::last_error_text());
        if (n == 0) break;
        out.append(buf, n);
    }
    return std::optional<std::string>(std::move(out));
}

Status write_file_atomically(const fs::path& path, const std::string& text) {
    fs::path tmp = path;
    tmp += kAtomicWriteMarker + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(g_temp_counter++);
    DWORD failure = 0;
    {
        Handle h(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!h) return make_error(win32::last_error_text());
        failure = write_all(h.get(), text);
        if (!failure && !::FlushFileBuffers(h.get())) failure = ::GetLastError();
    }
    if (!failure) failure = replace_by_rename(tmp, path);
    if (failure) {
        ::DeleteFileW(tmp.c_str());
        return make_error(win32::error_text(failure));
    }
    return {};
}

Status append_line(const fs::path& path, const std::string& line) {
    Handle h(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return make_error(win32::last_error_text());
    if (DWORD e = write_all(h.get(), line + "\n")) return make_error(win32::error_text(e));
    return {};
}

Result<fs::path> make_temp_script(const fs::path& dir, const std::string& prefix, const std::string& body) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned long long seed = ::GetTickCount64() ^ (static_cast<unsigned long long>(::GetCurrentProcessId()) << 32);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix;
        seed += g_temp_counter++ * 0x9E3779B97F4A7C15ull + 1;
        for (unsigned long long v = seed; suffix.size() < 6; v /= 62) suffix += kChars[v % 62];
        fs::path p = dir / (prefix + suffix);
        // CREATE_NEW: never an existing file; the folder's access rights apply (the user's own).
        Handle h(::CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!h) {
            if (::GetLastError() == ERROR_FILE_EXISTS) continue;
            return make_error(win32::last_error_text());
        }
        if (DWORD e = write_all(h.get(), body)) {
            h.reset();
            ::DeleteFileW(p.c_str());
            return make_error(win32::error_text(e));
        }
        return p;
    }
    return make_error(win32::error_text(ERROR_FILE_EXISTS));
}

std::FILE* open_c_file(const fs::path& path, const char* mode) {
    return ::_wfopen(path.c_str(), win32::widen(mode).c_str());
}

}  // namespace kl::platform
