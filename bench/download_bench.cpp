// Times one download of URL into DIR/NAME in PARTS parts and prints the seconds taken.
//   kl-download-bench URL DIR NAME PARTS          the program's downloader (one easy handle and thread per part)
//   kl-download-bench --multi URL DIR NAME PARTS  the same ranges over libcurl's multi interface in one thread
// The second form exists only to compare the two designs on this machine.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/downloader/download.h"
#include "core/platform/file_io.h"

namespace fs = std::filesystem;
using namespace kl::downloader;

namespace {
// Write target of one ranged transfer: libcurl hands its bytes to write(), which puts them in the
// shared file at pos. Each transfer owns one of these, so parts that arrive interleaved still land
// in their own regions.
struct RangeWriter {
    kl::platform::WritableFile* file;
    std::uint64_t pos;
    static size_t write(char* d, size_t s, size_t n, void* p) {
        auto* w = static_cast<RangeWriter*>(p);
        // Returning a count other than s * n makes libcurl end this transfer with a write error,
        // so a failed disk write stops the part.
        if (!w->file->write_at(w->pos, d, s * n)) return 0;
        w->pos += s * n;
        return s * n;
    }
};

// Probes the URL, plans the parts, sizes the file, then drives one easy handle per part from this
// thread. Returns 0 or 1 as the exit code.
int multi_download(const std::string& url, const fs::path& dir, const std::string& name, std::uint64_t parts) {
    auto client = HttpClient::create().value();
    auto head = client->head(url);
    Probe probe;
    if (head) read_head_answer(*head, probe);
    Plan plan = make_plan(probe.total_size, probe.ranged, parts);
    fs::create_directories(dir);
    auto file = kl::platform::WritableFile::open_or_create(dir / name);
    if (!file || !file->set_length(plan.total_size)) return 1;
    CURLM* m = curl_multi_init();
    std::vector<CURL*> handles;
    // Sized once before the loop because libcurl keeps the address of writers[i]; growing the
    // vector later would leave those pointers dangling.
    std::vector<RangeWriter> writers(plan.parts.size());
    std::vector<std::string> ranges(plan.parts.size());
    for (std::size_t i = 0; i < plan.parts.size(); ++i) {
        CURL* h = curl_easy_init();
        writers[i] = {&*file, plan.parts[i].start};
        // HTTP ranges include both ends, so a part with start 0 and end 999 asks for "0-999",
        // which is 1000 bytes.
        ranges[i] = std::to_string(plan.parts[i].start) + "-" + std::to_string(plan.parts[i].end);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_RANGE, ranges[i].c_str());
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &RangeWriter::write);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &writers[i]);
        curl_multi_add_handle(m, h);
        handles.push_back(h);
    }
    // Starts at 1 so the loop is entered; curl_multi_perform then stores the number of unfinished
    // transfers.
    int running = 1;
    while (running) {
        curl_multi_perform(m, &running);
        // Sleeps until a socket is ready or one second has passed, which keeps the loop from
        // spinning.
        if (running) curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    // Easy handles leave the multi handle before they are freed, and the multi handle goes last,
    // as libcurl requires.
    for (CURL* h : handles) {
        curl_multi_remove_handle(m, h);
        curl_easy_cleanup(h);
    }
    curl_multi_cleanup(m);
    return file->flush() ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
    bool multi = argc > 1 && std::string(argv[1]) == "--multi";
    if (argc != (multi ? 6 : 5)) {
        std::fprintf(stderr, "usage: %s [--multi] URL DIR NAME PARTS\n", argv[0]);
        return 2;
    }
    // Skips the program name and the optional flag, so a[0] to a[3] are URL, DIR, NAME and PARTS
    // in both forms.
    char** a = argv + (multi ? 2 : 1);
    const std::string url = a[0], name = a[2];
    const fs::path dir = a[1];
    const std::uint64_t parts = std::stoull(a[3]);
    // The clock starts after argument parsing, so the figure covers the probe, file preparation,
    // transfer and final flush of the multi form.
    auto t0 = std::chrono::steady_clock::now();
    int rc = 0;
    if (multi) {
        rc = multi_download(url, dir, name, parts);
    } else {
        auto lease = try_acquire_download();
        DownloadEnv env;
        auto r = parallel_download(std::move(*lease), {url, dir, name, parts, 3, false}, env);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().c_str());
            rc = 1;
        }
    }
    std::printf("%.3f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return rc;
}
