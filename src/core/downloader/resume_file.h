#pragma once
// The resume file beside a download and the other files a download leaves next to
// its final name.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"

namespace kl::downloader {

struct DownloadPartMeta {
    std::uint64_t index = 0;
    std::uint64_t start = 0;
    std::uint64_t current = 0;  // next byte to fetch
    std::uint64_t end = 0;      // last byte, inclusive
    bool completed = false;
    bool operator==(const DownloadPartMeta&) const = default;
};

struct DownloadMetadata {
    std::string url;
    std::uint64_t total_size = 0;
    std::uint64_t concurrency = 0;
    std::vector<DownloadPartMeta> parts;
    // ETag or Last-Modified of the remote file when the parts were fetched; written
    // only when known, so a file without it keeps the four-member form.
    std::string validator;
    bool operator==(const DownloadMetadata&) const = default;
};

// Names beside <filename> in its folder.
std::filesystem::path temp_file_path(const std::filesystem::path& folder, const std::string& filename);
std::filesystem::path resume_file_path(const std::filesystem::path& folder, const std::string& filename);
// Locked while a process downloads <filename>; it stays in place (see FileLock).
std::filesystem::path download_lock_path(const std::filesystem::path& folder, const std::string& filename);

// The written text: indented JSON, members in their fixed order, no final line break.
Result<std::string> serialize_download_metadata(const DownloadMetadata& record);
// Strict reading: every member exactly once, unsigned integers, only white space after.
Result<DownloadMetadata> read_download_metadata(std::string_view bytes);
// Writes <path>.tmp then renames it over `path`; a failure leaves the previous version.
Status save_download_metadata(const std::filesystem::path& path, const DownloadMetadata& record);

// Deletes <filename>.part0-15, .combining, .download.meta and .downloading (in that order),
// up to 10 attempts each with `pause` after every failed one. Never fails.
void remove_download_temp_files(const std::filesystem::path& folder, const std::string& filename,
                                std::chrono::milliseconds pause = std::chrono::milliseconds(150));

}  // namespace kl::downloader
