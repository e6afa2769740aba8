#pragma once
// The one progress record of the download that runs now or ran last, its two events
// and the 300 ms reporter that recomputes it while parts run.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/app_handle.h"

namespace kl::downloader {

// Every member has its default, so a record written with designated initializers names
// only what it sets.
struct DownloadProgress {
    bool active = false;
    std::string filename{};
    std::string target_folder{};
    std::uint64_t downloaded_bytes = 0;
    std::uint64_t total_bytes = 0;
    double progress_percent = 0.0;
    std::string speed_formatted{};
    std::string status{};
    std::uint32_t retry_count = 0;
    std::uint32_t max_retries = 0;
    std::string message{};
    std::optional<std::string> error{};
};

// Members in their fixed order; error null when absent.
nlohmann::ordered_json to_json(const DownloadProgress& p);

// Stores a copy as the current record, then emits qwen_download_progress and
// model_download_progress with it. `app` may be null (nothing emitted).
void publish_download_progress(AppHandle* app, const DownloadProgress& record);
// The stored record, or the default record before any download.
DownloadProgress download_progress_snapshot();

// State one download shares between its task, its part workers and its reporter.
struct DownloadShared {
    explicit DownloadShared(const std::vector<std::uint64_t>& positions)
        : part_positions(positions.size()), part_retries(positions.size()) {
        for (std::size_t i = 0; i < positions.size(); ++i) part_positions[i] = positions[i];
    }
    std::atomic<bool> abort_flag{false};
    // Set when the program ends: waits are cut short as well.
    std::atomic<bool> cancelled{false};
    // Index of the part that gave up first and so stopped the others; -1 while none has.
    std::atomic<std::int64_t> first_failed_part{-1};
    std::vector<std::atomic<std::uint64_t>> part_positions;
    std::vector<std::atomic<std::uint32_t>> part_retries;
    std::mutex status_mutex;
    std::string status_message;

    void set_status(std::string text) {
        std::lock_guard l(status_mutex);
        status_message = std::move(text);
    }
    std::string status() {
        std::lock_guard l(status_mutex);
        return status_message;
    }
    std::uint32_t max_retry_count() const;
};

struct PartRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// Bytes held by a part at position p, and the sum over all parts capped at total.
std::uint64_t part_bytes_held(const PartRange& r, std::uint64_t p);
std::uint64_t bytes_held(const std::vector<PartRange>& parts, const std::vector<std::uint64_t>& positions,
                         std::uint64_t total);

// "2.50 MB/s", "1.5 KB/s", "512 B/s".
std::string format_speed(double bytes_per_second);
// One decimal, halves away from zero; 0 for a total of 0; never above 100.
double rounded_percent(std::uint64_t downloaded, std::uint64_t total);

struct ReporterInputs {
    AppHandle* app = nullptr;
    std::vector<PartRange> parts;
    std::string filename;
    std::string target_folder;  // display text
    std::string url;
    std::string validator;
    std::filesystem::path resume_file;
    std::uint64_t total = 0;
    std::uint32_t max_retries = 0;
    std::shared_ptr<DownloadShared> shared;
    std::chrono::milliseconds interval{300};
};

// Runs until abort_flag is set: a report at once and then every interval; every third
// report also rewrites the resume file.
void download_progress_reporter(const ReporterInputs& in);

}  // namespace kl::downloader
