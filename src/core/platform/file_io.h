#pragma once
// Files written at given offsets by several writers at once (the downloader's
// temporary file), and the few whole-file operations around it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/util/result.h"

namespace kl::platform {

// One open handle for writing; other handles of the same file stay allowed.
class WritableFile {
  public:
    WritableFile() = default;
    WritableFile(WritableFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    WritableFile& operator=(WritableFile&& o) noexcept;
    WritableFile(const WritableFile&) = delete;
    WritableFile& operator=(const WritableFile&) = delete;
    ~WritableFile();

    // An existing file, neither created nor truncated.
    static Result<WritableFile> open_existing(const std::filesystem::path& path);
    // Created when missing, never truncated.
    static Result<WritableFile> open_or_create(const std::filesystem::path& path);
    // A new file; an error when anything, a link included, has that name.
    static Result<WritableFile> create_new(const std::filesystem::path& path);
    // None of these opens through a link at `path` (an error instead).

    Status set_length(std::uint64_t size);
    // Has the file system set aside the first `size` bytes (keeping what is written), so
    // that a full disk shows now rather than part of the way through. A file system that
    // cannot reserve space is no error.
    Status reserve(std::uint64_t size);
    // Writes all of `data` at `offset`; a write that takes no byte is an error.
    Status write_at(std::uint64_t offset, const char* data, std::size_t size);
    // Hands written data to the disk.
    Status flush();
    bool is_open() const { return fd_ >= 0; }

    // Wraps a descriptor the platform code opened.
    static WritableFile adopt_for_io(int fd);

  private:
    explicit WritableFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The whole content of a file; the system's error text when it cannot be read (a link
// at `path` is one unless `follow_links`).
Result<std::string> read_whole_file(const std::filesystem::path& path, bool follow_links = true);
// Writes a new sibling temporary file (only the owner may read it when `private_file`),
// syncs it and renames it over `path`, so a reader finds the old or the new content,
// never a half-written one; a link at `path` is replaced, never written through.
Status replace_file_contents(const std::filesystem::path& path, const std::string& text);

}  // namespace kl::platform
