#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

// The lock file is never opened through a link: in a folder others may write to, one
// could point it at a file of ours.

#include "core/platform/file_lock.h"

namespace kl::platform {

Result<FileLock> FileLock::acquire(const std::filesystem::path& path, std::chrono::milliseconds limit) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return make_error(path.string() + ": " + std::strerror(errno));
    auto deadline = std::chrono::steady_clock::now() + limit;
    // flock locks belong to the open file, so two threads of one process exclude each other too.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return make_error(path.string() + ": " +
                              (err == EWOULDBLOCK ? "still locked by another process" : std::strerror(err)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return FileLock(fd);
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return make_error(path.string() + ": " + std::strerror(errno));
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EINTR) continue;
        ::close(fd);
        if (err == EWOULDBLOCK) return std::optional<FileLock>();
        return make_error(path.string() + ": " + std::strerror(err));
    }
    return std::optional<FileLock>(FileLock(fd));
}

void FileLock::release() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing drops the lock
    handle_ = -1;
}

}  // namespace kl::platform
