#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/platform/files.h"

namespace kl::platform {
namespace fs = std::filesystem;

namespace {
std::atomic<unsigned> g_temp_counter{0};

// Writes all of `text` (retrying short writes and EINTR); the errno of a failure, else 0.
int write_all(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}
}  // namespace

Result<std::optional<std::string>> read_file_if_present(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return make_error(std::strerror(errno));
    }
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return make_error(std::strerror(e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(out));
}

Status write_file_atomically(const fs::path& path, const std::string& text) {
    fs::path tmp = path;
    tmp += kAtomicWriteMarker + std::to_string(::getpid()) + "-" + std::to_string(g_temp_counter++);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return make_error(std::strerror(errno));
    int failure = write_all(fd, text);
    if (!failure && ::fsync(fd) != 0) failure = errno;
    if (::close(fd) != 0 && !failure) failure = errno;
    std::error_code ec;
    if (!failure) fs::rename(tmp, path, ec);
    if (failure || ec) {
        std::string why = failure ? std::strerror(failure) : ec.message();
        fs::remove(tmp, ec);
        return make_error(why);
    }
    return {};
}

Status append_line(const fs::path& path, const std::string& line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return make_error(std::strerror(errno));
    int failure = write_all(fd, line + "\n");
    ::close(fd);
    if (failure) return make_error(std::strerror(failure));
    return {};
}

Result<fs::path> make_temp_script(const fs::path& dir, const std::string& prefix, const std::string& body) {
    std::string tmpl = (dir / (prefix + "XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return make_error(std::strerror(errno));
    int failure = write_all(fd, body);
    if (!failure && ::fchmod(fd, 0700) != 0) failure = errno;
    ::close(fd);
    if (failure) {
        ::unlink(tmpl.c_str());
        return make_error(std::strerror(failure));
    }
    return fs::path(tmpl);
}

std::FILE* open_c_file(const fs::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

}  // namespace kl::platform
