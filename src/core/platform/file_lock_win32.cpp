/*
 * Takes an exclusive lock on the lock file with LockFileEx and keeps the open handle inside the
 * FileLock as proof of ownership. Both ways of acquiring open the file through open_lock_file and
 * ask without blocking; acquire repeats the request until its deadline, while try_acquire reports
 * a taken lock as an empty optional. Releasing is just closing the handle.
 */
#include <thread>

#include "core/platform/file_lock.h"
#include "core/platform/win32_internal.h"

namespace kl::platform {
namespace {
// The lock file itself, never a link's target (refused: ERROR_CANT_ACCESS_FILE).
HANDLE open_lock_file(const std::filesystem::path& path) {
    // Sharing read and write lets other contenders open the file and compete for the lock. Delete
    // sharing is left out, so the file can't be deleted or renamed while a handle is open.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return h;
    BY_HANDLE_FILE_INFORMATION info{};
    // The error code is set after CloseHandle so that callers, who read the last error, see the
    // refusal.
    if (!::GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ::CloseHandle(h);
        ::SetLastError(ERROR_CANT_ACCESS_FILE);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}
}  // namespace

Result<FileLock> FileLock::acquire(const std::filesystem::path& path, std::chrono::milliseconds limit) {
    HANDLE h = open_lock_file(path);
    if (h == INVALID_HANDLE_VALUE) return make_error(path.string() + ": " + win32::last_error_text());
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The lock belongs to the handle, so two threads of one process exclude each other too.
    for (;;) {
        // Offset 0 with both length halves at MAXDWORD covers the whole possible range, so even an
        // empty file can be locked.
        OVERLAPPED whole{};
        if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) break;
        DWORD err = ::GetLastError();
        // The deadline is checked only after a failed try, so a limit of 0 still makes one
        // attempt. Errors other than a lock conflict end the wait at once.
        if (err != ERROR_LOCK_VIOLATION || std::chrono::steady_clock::now() >= deadline) {
            ::CloseHandle(h);
            return make_error(
                path.string() + ": " +
                (err == ERROR_LOCK_VIOLATION ? "still locked by another process" : win32::error_text(err)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return FileLock(reinterpret_cast<std::intptr_t>(h));
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
    HANDLE h = open_lock_file(path);
    if (h == INVALID_HANDLE_VALUE) return make_error(path.string() + ": " + win32::last_error_text());
    OVERLAPPED whole{};
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole))
        return std::optional<FileLock>(FileLock(reinterpret_cast<std::intptr_t>(h)));
    // Read before CloseHandle, which could change the last error.
    DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (err == ERROR_LOCK_VIOLATION) return std::optional<FileLock>();
    return make_error(path.string() + ": " + win32::error_text(err));
}

void FileLock::release() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));  // closing drops the lock
    // Resetting to -1 makes a repeated release do nothing.
    handle_ = -1;
}

}  // namespace kl::platform
