/*
 * Implements the functions of files.h on POSIX system calls. Text is written through write_all,
 * which reports failure as an errno value, so callers can finish closing and removing before they
 * build the error. Temporary names combine the process id with a counter shared by all threads.
 * The ownership check walks a path upwards twice, once as named and once with links resolved.
 * Private files get their mode from the creating open call, so they are never briefly open to
 * others.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/platform/files.h"
#include "core/platform/text.h"

namespace kl::platform {
namespace fs = std::filesystem;

namespace {
std::atomic<unsigned> g_temp_counter{0};

// Writes all of `text` (retrying short writes and EINTR); the errno of a failure, else 0.
int write_all(int fd, const std::string& text) {
    // Empty text skips the loop and counts as success.
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A short write continues where it stopped: if 4 of 10 bytes were taken, the next call
        // offers the other 6.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}
}  // namespace

namespace {
// `path` and each folder above it, as named (links are not followed).
bool chain_is_ours(const fs::path& path) {
    const uid_t me = ::geteuid();
    const gid_t my_group = ::getegid();
    fs::path p = path;
    while (true) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return false;
        if (st.st_uid != me && st.st_uid != 0) return false;
        // A link's own mode bits say nothing about who may change it, so only its owner counts
        // here; only_we_can_change checks the target in a second walk.
        if (!S_ISLNK(st.st_mode)) {
            bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
            // Mode 1777, as on /tmp, passes because of the sticky bit; a plain 0777 folder fails.
            if ((st.st_mode & S_IWOTH) && !sticky) return false;
            if ((st.st_mode & S_IWGRP) && st.st_gid != my_group && st.st_gid != 0 && !sticky) return false;
        }
        // The root has no relative part, so it is checked too before the walk ends: /a/b, /a, then
        // /.
        if (!p.has_relative_path()) return true;
        p = p.parent_path();
    }
}
}  // namespace

bool only_we_can_change(const fs::path& path) {
    std::error_code ec;
    fs::path named = fs::absolute(path, ec).lexically_normal();
    if (ec || !chain_is_ours(named)) return false;
    // Resolves every link; a dangling one passes the first walk but fails here, giving false.
    fs::path target = fs::canonical(named, ec);
    return !ec && chain_is_ours(target);
}

Result<std::optional<std::string>> read_file_if_present(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // An empty optional means no file, while an empty file gives an optional holding an empty
        // string.
        if (errno == ENOENT) return std::optional<std::string>();
        return make_error(std::strerror(errno));
    }
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved because close may overwrite errno.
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
    // For `a.json` in process 812 the first name is `a.json.tmp-812-0`. Being in the same folder
    // keeps the rename within one file system.
    tmp += kAtomicWriteMarker + std::to_string(::getpid()) + "-" + std::to_string(g_temp_counter++);
    // A new name each time, created private: never a file or link someone left there.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return make_error(std::strerror(errno));
    int failure = write_all(fd, text);
    // Must come before the rename, or a crash could leave the new name pointing at data that never
    // reached the disk.
    if (!failure && ::fsync(fd) != 0) failure = errno;
    if (::close(fd) != 0 && !failure) failure = errno;
    std::error_code ec;
    // The temporary file takes over the name along with its own 0600 mode; a link at `path` is
    // replaced, not followed.
    if (!failure) fs::rename(tmp, path, ec);
    if (failure || ec) {
        // Copied before the remove below reuses `ec`.
        std::string why = failure ? std::strerror(failure) : ec.message();
        fs::remove(tmp, ec);
        return make_error(why);
    }
    return {};
}

Status append_line(const fs::path& path, const std::string& line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return make_error(std::strerror(errno));
    // Joined first, so that text and line feed go out in the same call.
    int failure = write_all(fd, line + "\n");
    ::close(fd);
    if (failure) return make_error(std::strerror(failure));
    return {};
}

Result<fs::path> make_temp_script(const fs::path& dir, const std::string& prefix, const std::string& body) {
    std::string tmpl = (dir / (prefix + "XXXXXX")).string();
    // mkstemp replaces the X's inside `tmpl`, which from then on holds the real path.
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return make_error(std::strerror(errno));
    int failure = write_all(fd, body);
    // mkstemp creates the file without the execute right, so it is added here.
    if (!failure && ::fchmod(fd, 0700) != 0) failure = errno;
    ::close(fd);
    if (failure) {
        ::unlink(tmpl.c_str());
        return make_error(std::strerror(failure));
    }
    return fs::path(tmpl);
}

std::FILE* open_c_file(const fs::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::FILE* open_private_log(const fs::path& path, bool append) {
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return nullptr;
    // "w" does not truncate in fdopen; O_TRUNC above has already done it.
    std::FILE* f = ::fdopen(fd, append ? "a" : "w");
    if (!f) ::close(fd);
    return f;
}

Status create_private_file(const fs::path& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return make_error(std::strerror(errno));
    int failure = write_all(fd, text);
    if (::close(fd) != 0 && !failure) failure = errno;
    // Reached only when the open created the file, so this never removes one that was there
    // before.
    if (failure) {
        ::unlink(path.c_str());
        return make_error(std::strerror(failure));
    }
    return {};
}

Result<std::string> random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    std::size_t got = 0;
    while (got < bytes) {
        // May deliver fewer bytes than asked, so the loop asks for the rest.
        ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return make_error(std::strerror(errno));
        got += static_cast<std::size_t>(n);
    }
    return lower_hex(raw);
}

void make_private(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    // Keeps only the owner's bits: 0755 becomes 0700.
    if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), st.st_mode & 0700);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        struct stat fst {};
        const fs::path& p = entry.path();
        if (::lstat(p.c_str(), &fst) != 0 || fst.st_uid != ::geteuid()) continue;
        if (S_ISDIR(fst.st_mode)) {
            make_private(p);
        } else if (S_ISREG(fst.st_mode) && (fst.st_mode & 077) != 0) {
            // Opened without following a link that replaced the file since the look.
            int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            ::fchmod(fd, fst.st_mode & 0700);
            ::close(fd);
        }
    }
}

}  // namespace kl::platform
