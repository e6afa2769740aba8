#include <io.h>

#include "core/platform/file_io.h"
#include "core/platform/files.h"
#include "core/platform/win32_internal.h"

// The descriptor kept by WritableFile is the C runtime's over a HANDLE opened here, so
// the class stays the same on both systems.
namespace kl::platform {
namespace {
HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Opens a link itself rather than its target, and refuses it: whoever may write the
// folder could point one at a file of ours.
Result<WritableFile> open_with(const std::filesystem::path& path, DWORD disposition) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return make_error(win32::last_error_text());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ::CloseHandle(h);
        return make_error(win32::error_text(ERROR_CANT_ACCESS_FILE));
    }
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
    if (fd < 0) {
        ::CloseHandle(h);
        return make_error("cannot wrap the file handle");
    }
    return WritableFile::adopt_for_io(fd);
}
}  // namespace

WritableFile WritableFile::adopt_for_io(int fd) { return WritableFile(fd); }

WritableFile& WritableFile::operator=(WritableFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::_close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

WritableFile::~WritableFile() {
    if (fd_ >= 0) ::_close(fd_);
}

Result<WritableFile> WritableFile::open_existing(const std::filesystem::path& path) {
    return open_with(path, OPEN_EXISTING);
}

Result<WritableFile> WritableFile::open_or_create(const std::filesystem::path& path) {
    return open_with(path, OPEN_ALWAYS);
}

Result<WritableFile> WritableFile::create_new(const std::filesystem::path& path) { return open_with(path, CREATE_NEW); }

Status WritableFile::set_length(std::uint64_t size) {
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(handle_of(fd_), FileEndOfFileInfo, &info, sizeof info))
        return make_error(win32::last_error_text());
    return {};
}

Status WritableFile::reserve(std::uint64_t size) {
    if (size == 0) return {};
    FILE_ALLOCATION_INFO info{};
    info.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
    if (::SetFileInformationByHandle(handle_of(fd_), FileAllocationInfo, &info, sizeof info)) return {};
    DWORD err = ::GetLastError();
    // A file system that cannot reserve is no error; a full disk is.
    if (err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL) return make_error(win32::error_text(err));
    return {};
}

Status WritableFile::write_at(std::uint64_t offset, const char* data, std::size_t size) {
    HANDLE h = handle_of(fd_);
    while (size > 0) {
        // The offset travels with each write, so writers of one file never share a file pointer.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD n = 0;
        if (!::WriteFile(h, data, chunk, &n, &at)) return make_error(win32::last_error_text());
        if (n == 0) return make_error("書き込みが 0 バイトで終わりました");
        data += n;
        size -= n;
        offset += n;
    }
    return {};
}

Status WritableFile::flush() {
    if (!::FlushFileBuffers(handle_of(fd_))) return make_error(win32::last_error_text());
    return {};
}

Result<std::string> read_whole_file(const std::filesystem::path& path, bool follow_links) {
    std::error_code ec;
    if (!follow_links && std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec)))
        return make_error(win32::error_text(ERROR_CANT_ACCESS_FILE));
    auto r = read_file_if_present(path);
    if (!r) return make_error(r.error());
    if (!*r) return make_error(win32::error_text(ERROR_FILE_NOT_FOUND));
    return std::move(**r);
}

Status replace_file_contents(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::path tmp = path;
    tmp += ".tmp-" + std::to_string(::GetCurrentProcessId());
    ::DeleteFileW(tmp.c_str());  // a leftover of an earlier process with our number
    auto f = open_with(tmp, CREATE_NEW);
    if (!f) return make_error(f.error());
    Status s = f->write_at(0, text.data(), text.size());
    if (s) s = f->flush();
    *f = WritableFile();
    if (s) {
        if (DWORD e = replace_by_rename(tmp, path)) s = make_error(win32::error_text(e));
    }
    if (!s) ::DeleteFileW(tmp.c_str());
    return s;
}

}  // namespace kl::platform
