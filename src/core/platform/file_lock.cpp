/*
 * Moves lock ownership between FileLock objects; -1 marks one that holds nothing, so each handle
 * is released once.
 */
#include "core/platform/file_lock.h"

namespace kl::platform {

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

FileLock::~FileLock() { release(); }

}  // namespace kl::platform
