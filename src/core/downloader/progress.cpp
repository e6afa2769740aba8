/*
 * Holds the latest download progress record behind a mutex, sends it to the app as events, and
 * runs the loop that produces it. On each tick the reporter reads the parts' atomic positions,
 * turns them into a byte total, percentage and speed, and publishes the result; on every third
 * tick it also saves the positions for a resume. It runs until the shared abort flag is set.
 */
#include "core/downloader/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "core/downloader/resume_file.h"

namespace kl::downloader {

nlohmann::ordered_json to_json(const DownloadProgress& p) {
    nlohmann::ordered_json j;
    j["active"] = p.active;
    j["filename"] = p.filename;
    j["target_folder"] = p.target_folder;
    j["downloaded_bytes"] = p.downloaded_bytes;
    j["total_bytes"] = p.total_bytes;
    j["progress_percent"] = p.progress_percent;
    j["speed_formatted"] = p.speed_formatted;
    j["status"] = p.status;
    j["retry_count"] = p.retry_count;
    j["max_retries"] = p.max_retries;
    j["message"] = p.message;
    j["error"] = p.error ? nlohmann::ordered_json(*p.error) : nlohmann::ordered_json(nullptr);
    return j;
}

namespace {
// Never destroyed: download threads may still publish while the process ends.
struct Slot {
    std::mutex mutex;
    std::optional<DownloadProgress> record;
};
Slot& slot() {
    static Slot* s = new Slot();
    return *s;
}
}  // namespace

void publish_download_progress(AppHandle* app, const DownloadProgress& record) {
    {
        // The lock covers only the copy. Emitting outside it means that a listener asking for the
        // snapshot cannot deadlock.
        std::lock_guard l(slot().mutex);
        slot().record = record;
    }
    if (!app) return;
    auto payload = to_json(record);
    app->emit("qwen_download_progress", payload);
    app->emit("model_download_progress", payload);
}

DownloadProgress download_progress_snapshot() {
    std::lock_guard l(slot().mutex);
    // Before anything has been published, callers get a default record.
    return slot().record.value_or(DownloadProgress{});
}

// Gives the highest count of any single part, not the sum: counts of 0, 2 and 1 give 2.
std::uint32_t DownloadShared::max_retry_count() const {
    std::uint32_t m = 0;
    for (const auto& r : part_retries) m = std::max(m, r.load());
    return m;
}

// The end is inclusive and p is the next byte to fetch. For a part from 100 to 199, p = 100 gives
// 0, 150 gives 50, and 200, one past the end, gives the full 100.
std::uint64_t part_bytes_held(const PartRange& r, std::uint64_t p) {
    if (p > r.end) return r.end - r.start + 1;
    if (p > r.start) return p - r.start;
    return 0;
}

std::uint64_t bytes_held(const std::vector<PartRange>& parts, const std::vector<std::uint64_t>& positions,
                         std::uint64_t total) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < parts.size() && i < positions.size(); ++i)
        sum += part_bytes_held(parts[i], positions[i]);
    return std::min(sum, total);
}

std::string format_speed(double speed) {
    char buf[64];
    if (speed >= 1048576.0) std::snprintf(buf, sizeof buf, "%.2f MB/s", speed / 1048576.0);
    else if (speed >= 1024.0) std::snprintf(buf, sizeof buf, "%.1f KB/s", speed / 1024.0);
    else std::snprintf(buf, sizeof buf, "%.0f B/s", std::round(speed));
    return buf;
}

// Rounds to one decimal, so 1 of 3 bytes gives 33.3. A total of zero gives 0 instead of a division
// by zero.
double rounded_percent(std::uint64_t downloaded, std::uint64_t total) {
    if (total == 0) return 0.0;
    double x = std::min(static_cast<double>(downloaded) / static_cast<double>(total) * 100.0, 100.0);
    return std::round(x * 10.0) / 10.0;
}

namespace {
// The positions are loaded one after another while parts keep writing, so the result is not a
// picture of one exact instant.
std::vector<std::uint64_t> positions_of(const DownloadShared& s) {
    std::vector<std::uint64_t> v;
    v.reserve(s.part_positions.size());
    for (const auto& p : s.part_positions) v.push_back(p.load());
    return v;
}
}  // namespace

void download_progress_reporter(const ReporterInputs& in) {
    using clock = std::chrono::steady_clock;
    auto& shared = *in.shared;
    std::uint64_t last_bytes = bytes_held(in.parts, positions_of(shared), in.total);
    auto last_instant = clock::now();
    auto next_tick = last_instant;
    int tick_count = 0;
    bool first = true;  // the first report comes at once: no time to measure a speed over
    if (shared.abort_flag) return;
    for (;;) {
        std::this_thread::sleep_until(next_tick);
        next_tick += in.interval;
        // With a 300 ms interval, a tick due at 300 that wakes at 1000 would plan the next for
        // 600. It is moved to 1000, giving one prompt tick instead of a burst for those missed.
        if (auto now = clock::now(); next_tick < now) next_tick = now;  // a late tick is not caught up
        std::uint64_t downloaded = bytes_held(in.parts, positions_of(shared), in.total);
        auto now = clock::now();
        double elapsed = std::chrono::duration<double>(now - last_instant).count();
        double speed = 0.0;
        // Very short gaps would give wild speeds, so they report 0. A total that has gone down
        // also reports 0, because the unsigned subtraction would wrap to a huge number.
        if (!first && elapsed > 0.1)
            speed = downloaded < last_bytes ? 0.0 : static_cast<double>(downloaded - last_bytes) / elapsed;
        last_bytes = downloaded;
        last_instant = now;
        first = false;
        DownloadProgress r;
        r.active = true;
        r.filename = in.filename;
        r.target_folder = in.target_folder;
        r.downloaded_bytes = downloaded;
        r.total_bytes = in.total;
        r.progress_percent = rounded_percent(downloaded, in.total);
        r.speed_formatted = format_speed(speed);
        r.retry_count = shared.max_retry_count();
        r.status = r.retry_count == 0 ? "downloading" : "retrying";
        r.max_retries = in.max_retries;
        r.message = shared.status();
        publish_download_progress(in.app, r);
        // At the default 300 ms interval this saves about every 900 ms. A failed save is ignored,
        // and the next one writes the full state again.
        if (++tick_count == 3) {
            tick_count = 0;
            DownloadMetadata m;
            m.url = in.url;
            m.total_size = in.total;
            m.concurrency = in.parts.size();
            m.validator = in.validator;
            for (std::size_t i = 0; i < in.parts.size(); ++i) {
                // Loaded once, so that the saved position and its completed flag agree even if the
                // part moves on meanwhile.
                std::uint64_t cur = shared.part_positions[i].load();
                m.parts.push_back({i, in.parts[i].start, cur, in.parts[i].end, cur > in.parts[i].end});
            }
            (void)save_download_metadata(in.resume_file, m);
        }
        // The flag is seen only after the sleep and one more report, so stopping can take about an
        // interval. A final record published before this thread has ended could be overwritten by
        // that report.
        if (shared.abort_flag) return;
    }
}

}  // namespace kl::downloader
