/*
 * Reads through the Win32 handle behind a C descriptor, reporting a closed writing end as the end
 * of the stream.
 */
#include <io.h>

#include "core/platform/stream.h"
#include "core/platform/win32_internal.h"

namespace kl::platform {

// The descriptor wraps a pipe's read end (process_win32.cpp).
Result<std::size_t> read_some(int fd, char* buf, std::size_t size) {
    HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    DWORD n = 0;
    // ReadFile takes a 32-bit count, so one call asks for at most 1 GiB.
    DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    if (::ReadFile(h, buf, want, &n, nullptr)) return static_cast<std::size_t>(n);
    DWORD e = ::GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return std::size_t{0};
    return make_error(win32::error_text(e));
}

}  // namespace kl::platform
