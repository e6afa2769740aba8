#pragma once
// An exclusive lock held across processes through a lock file beside the data it
// guards. The file is created when missing and stays in place: removing it would let
// two processes lock two different files.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/util/result.h"

namespace kl::platform {

class FileLock {
  public:
    // Waits up to `limit` for the lock; an error when the file cannot be opened or the
    // lock stays taken.
    static Result<FileLock> acquire(const std::filesystem::path& path,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Does not wait: nothing while another holder has the lock; an error when the file
    // cannot be opened.
    static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path);
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

  private:
    explicit FileLock(std::intptr_t handle) : handle_(handle) {}
    void release();
    std::intptr_t handle_ = -1;  // a descriptor here, a HANDLE on Windows
};

}  // namespace kl::platform
