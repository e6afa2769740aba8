#pragma once
// One model file fetched in up to 32 ranged parts into a temporary file of full size,
// resumable across restarts, placed under its final name only when complete.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/downloader/http_client.h"
#include "core/downloader/progress.h"
#include "core/downloader/resume_file.h"
#include "core/runtime/app_handle.h"
#include "core/util/result.h"

namespace kl::downloader {

// ---- the process-wide right to download (one download at a time) ----
class DownloadLease {
  public:
    DownloadLease(DownloadLease&& o) noexcept : held_(o.held_) { o.held_ = false; }
    DownloadLease& operator=(DownloadLease&&) = delete;
    DownloadLease(const DownloadLease&) = delete;
    ~DownloadLease();

  private:
    friend std::optional<DownloadLease> try_acquire_download();
    DownloadLease() : held_(true) {}
    bool held_;
};
// Nothing while another download holds the right.
std::optional<DownloadLease> try_acquire_download();
// Asks the running download, if any, to stop soon (program exit); its files stay for a resume.
void cancel_running_download();

inline constexpr const char* kBusyMessage =
    "別のモデルのダウンロードが実行中です。完了してからもう一度お試しください。";

inline constexpr const char* kFileBusyMessage =
    "このファイルは別に起動している本アプリがダウンロード中です。完了してからもう一度お試しください。";

// ---- settling the plan ----
std::uint32_t settle_max_retries(std::optional<std::uint32_t> given, const std::optional<std::string>& env);
std::uint64_t settle_concurrency(std::optional<std::uint64_t> given, const std::optional<std::string>& env);

struct Probe {
    std::uint64_t total_size = 0;
    bool ranged = false;
    std::string validator;  // strong ETag, else Last-Modified; empty when neither
};
// What a HEAD answer tells (changes nothing unless its status is 2xx).
void read_head_answer(const HttpHead& head, Probe& probe);
// What the answer to "Range: bytes=0-0" tells.
void read_range_probe_answer(const HttpHead& head, Probe& probe);

struct Plan {
    std::uint64_t total_size = 0;
    std::uint64_t part_count = 1;
    std::uint64_t part_size = 0;
    std::vector<DownloadPartMeta> parts;  // fresh: current == start
};
Plan make_plan(std::uint64_t total_size, bool ranged, std::uint64_t requested_parts);

// The resume file is used only when it describes exactly this plan of this remote file.
bool resume_matches(const DownloadMetadata& meta, const std::string& url, const Plan& plan,
                    const std::string& validator);

// ---- running ----
struct DownloadRequest {
    std::string url;
    std::filesystem::path target_folder;
    std::string filename;
    std::optional<std::uint64_t> concurrency;
    std::optional<std::uint32_t> max_retries;
    bool start_llm_after = false;
};

struct DownloadTimings {
    std::chrono::milliseconds reporter_interval{300};
    std::chrono::milliseconds retry_unit{1000};  // waits of 1, 2, 4, 8, then 10 units
    std::chrono::milliseconds placement_wait{300};
    std::chrono::milliseconds rename_pause{300};
    std::chrono::milliseconds cleanup_pause{150};
    ClientLimits limits;
};

struct DownloadEnv {
    AppHandle* app = nullptr;
    std::function<void()> start_llm;  // starts the language-model server in the background
    std::function<std::optional<std::string>(const char*)> getenv;
    DownloadTimings timings;
};
// The process environment reader.
std::optional<std::string> process_env(const char* name);

// Runs the whole download on the calling thread; parts and the reporter get threads of
// their own. Every end after the first record publishes a final record.
Status parallel_download(DownloadLease lease, const DownloadRequest& req, const DownloadEnv& env);

// ---- one part ----
struct PartJob {
    std::uint64_t index = 0;
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    std::uint64_t total_size = 0;
    std::string url;
    std::string validator;
    std::filesystem::path temp_file;
    std::shared_ptr<HttpClient> client;
    std::uint32_t max_retries = 10;
    std::shared_ptr<DownloadShared> shared;
    std::chrono::milliseconds retry_unit{1000};
};
Status download_part(const PartJob& job);

// The wait before retry k (1-based): 1, 2, 4, 8, then 10 units.
std::chrono::milliseconds retry_wait(std::uint32_t k, std::chrono::milliseconds unit);

}  // namespace kl::downloader
