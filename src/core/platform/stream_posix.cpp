/*
 * Wraps read() so that a signal arriving before any data repeats the call instead of reaching the
 * caller as an error.
 */
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/platform/stream.h"

namespace kl::platform {

Result<std::size_t> read_some(int fd, char* buf, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buf, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return make_error(std::error_code(errno, std::generic_category()).message());
    }
}

}  // namespace kl::platform
