/*
 * Implements the file operations on POSIX descriptors. The three WritableFile factories differ
 * only in the creation flags they hand to open_with, and the resulting object owns the descriptor
 * until it is moved from or destroyed. Writes carry their own offset, so several writers can fill
 * one file without sharing a position. Replacing a whole file builds on the same pieces: create a
 * temporary, write, flush, close, then rename.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/platform/file_io.h"

namespace kl::platform {
namespace {
Error errno_error() { return make_error(std::strerror(errno)); }

// Never through a link: whoever may write the folder could point one at a file of ours.
Result<WritableFile> open_with(const std::filesystem::path& path, int flags, mode_t mode = 0644) {
    int fd;
    do {
        // O_NOFOLLOW checks only the last path component; links among the parent folders are still
        // followed. O_CLOEXEC keeps the descriptor out of programs started by exec.
        fd = ::open(path.c_str(), flags | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno_error();
    return WritableFile::adopt_for_io(fd);
}
}  // namespace

WritableFile WritableFile::adopt_for_io(int fd) { return WritableFile(fd); }

WritableFile& WritableFile::operator=(WritableFile&& o) noexcept {
    if (this != &o) {
        // The descriptor already held is closed first, otherwise it would leak when overwritten.
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

WritableFile::~WritableFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<WritableFile> WritableFile::open_existing(const std::filesystem::path& path) { return open_with(path, 0); }

Result<WritableFile> WritableFile::open_or_create(const std::filesystem::path& path) {
    return open_with(path, O_CREAT);
}

Result<WritableFile> WritableFile::create_new(const std::filesystem::path& path) {
    return open_with(path, O_CREAT | O_EXCL);
}

Status WritableFile::set_length(std::uint64_t size) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return errno_error();
    return {};
}

Status WritableFile::reserve(std::uint64_t size) {
    if (size == 0) return {};
    int err = 0;
    do {
        // posix_fallocate returns its error number and leaves errno alone, hence the separate err.
        // It can lengthen the file to `size` but never shortens it.
        err = ::posix_fallocate(fd_, 0, static_cast<off_t>(size));
    } while (err == EINTR);
    // EOPNOTSUPP and EINVAL are taken as a file system without reservation; others, such as
    // ENOSPC, reach the caller.
    if (err == 0 || err == EOPNOTSUPP || err == EINVAL) return {};
    return make_error(std::strerror(err));
}

Status WritableFile::write_at(std::uint64_t offset, const char* data, std::size_t size) {
    // pwrite may take fewer bytes than asked, so the loop moves on by what was taken: with 10
    // bytes at offset 100 and 4 taken, the next call writes 6 bytes at 104. A size of 0 succeeds
    // without any call.
    while (size > 0) {
        ssize_t n = ::pwrite(fd_, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_error();
        if (n == 0) return make_error("書き込みが 0 バイトで終わりました");
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

Status WritableFile::flush() {
    if (::fdatasync(fd_) != 0) return errno_error();
    return {};
}

Result<std::string> read_whole_file(const std::filesystem::path& path, bool follow_links) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno_error();
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The error is captured before close, which may overwrite errno.
            Error e = errno_error();
            ::close(fd);
            return e;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Status replace_file_contents(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::path tmp = path;
    // The temporary stays in the same folder as `path`, because rename can't cross file systems.
    // Process 42 writing "a.json" uses "a.json.tmp-42".
    tmp += ".tmp-" + std::to_string(::getpid());
    ::unlink(tmp.c_str());  // a leftover of an earlier process with our number
    auto f = open_with(tmp, O_CREAT | O_EXCL);
    if (!f) return make_error(f.error());
    Status s = f->write_at(0, text.data(), text.size());
    // Data is flushed before the rename, so the new name doesn't come to point at content that
    // hasn't reached the disk.
    if (s) s = f->flush();
    *f = WritableFile();
    std::error_code ec;
    if (s) {
        std::filesystem::rename(tmp, path, ec);
        if (ec) s = make_error(ec.message());
    }
    // Any failure after creation removes the temporary and leaves the old file at `path`
    // untouched; s keeps the first error whatever the removal does.
    if (!s) std::filesystem::remove(tmp, ec);
    return s;
}

}  // namespace kl::platform
