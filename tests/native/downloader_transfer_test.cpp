// Downloads from a local file server that misbehaves on request: every run ends in the
// right file or a clear error, never a wrong file under the final name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "../support/native/faulty_file_server.h"
#include "../support/native/temp_profile.h"
#include "../support/native/temp_tree.h"
#include "core/downloader/download.h"

using namespace kl::downloader;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {
// Collects the events a download sends so that a test can read them back afterwards. The mutex
// guards the list, so recording and reading may happen on different threads.
struct RecordingApp : kl::AppHandle {
    std::mutex m;
    std::vector<std::pair<std::string, json>> events;
    // The payload comes with its keys in insertion order but is stored as plain json, which sorts
    // them. Later comparisons between records therefore don't depend on the order in which fields
    // were written.
    void send_event(const std::string& e, const nlohmann::ordered_json& p) override {
        std::lock_guard l(m);
        events.emplace_back(e, p);
    }
    bool open_url(const std::string&) override { return false; }
    // Runs the function at once on the calling thread, as there is no main loop here to post it
    // to.
    void run_on_main(std::function<void()> fn) override { fn(); }
    void exit(int) override {}
    // Returns a copy made under the lock, so the caller can go on using it while more events
    // arrive. Each record is sent under two event names; filtering on one of them gives every
    // record once.
    std::vector<json> records() {
        std::lock_guard l(m);
        std::vector<json> out;
        for (auto& [e, p] : events)
            if (e == "model_download_progress") out.push_back(p);
        return out;
    }
};

// One server serves the whole suite, while the folder, the recorded events and the stall limit are
// new for each test. Since the server and its log outlive a single test, a test that checks the
// log must use a file name of its own or clear the log first.
class Transfer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server = new FaultyFileServer(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    // A fatal failure here makes gtest skip the test body, so no test runs against a server that
    // didn't start.
    void SetUp() override { ASSERT_TRUE(server->running()); }

    // Builds the environment anew for each run. It holds pointers into the fixture, so it must not
    // outlive the test, and it copies stall_limit, so a test has to set that before calling run().
    DownloadEnv env() {
        DownloadEnv e;
        e.app = &app;
        e.start_llm = [this] { ++llm_starts; };
        // Answers "not set" for every variable, so the settings of the machine running the tests
        // can't leak in through this hook.
        e.getenv = [](const char*) { return std::optional<std::string>(); };
        // Short intervals and pauses keep the retries from slowing the suite down and let even a
        // quick download report its progress.
        e.timings.reporter_interval = std::chrono::milliseconds(20);
        e.timings.retry_unit = std::chrono::milliseconds(1);
        e.timings.placement_wait = std::chrono::milliseconds(0);
        e.timings.rename_pause = std::chrono::milliseconds(0);
        e.timings.cleanup_pause = std::chrono::milliseconds(0);
        e.timings.limits.stall_limit = stall_limit;
        return e;
    }
    // Takes the download lease, hands it over to parallel_download and returns its result. If the
    // lease is already held, it returns "busy" before any request is made.
    kl::Status run(const std::string& url, const std::string& name, std::optional<std::uint64_t> parts = 8,
                   std::optional<std::uint32_t> retries = 3) {
        auto lease = try_acquire_download();
        if (!lease) return kl::make_error("busy");
        DownloadRequest r{url, dir.dir() / "models", name, parts, retries, false};
        return parallel_download(std::move(*lease), r, env());
    }
    fs::path final_path(const std::string& name) { return dir.dir() / "models" / name; }
    // Calls back() on the list, so it needs at least one record; use it only after a run that has
    // reported something.
    json last_record() { return app.records().back(); }

    static FaultyFileServer* server;
    TempProfile dir;
    RecordingApp app;
    std::atomic<int> llm_starts{0};
    std::chrono::milliseconds stall_limit{30000};
};
FaultyFileServer* Transfer::server = nullptr;

// Every wanted range was asked for. The log may also hold a request of the run before,
// cut off by that run but handled by a busy server only after the log was cleared.
void expect_asked_for(std::vector<std::string> gets, const std::vector<std::string>& want, const std::string& what) {
    // Each match is removed from the list, so a range wanted twice must have been asked for twice.
    // Whatever remains at the end is accepted.
    for (const auto& w : want) {
        auto it = std::find(gets.begin(), gets.end(), w);
        EXPECT_NE(it, gets.end()) << what << ": " << w << " never asked for";
        if (it != gets.end()) gets.erase(it);
    }
}

// Message of the first progress report (the first record after "starting").
std::string first_report_message(const std::vector<json>& records) {
    for (const auto& r : records)
        if (r["status"] != "starting") return r["message"];
    return "";
}

// A request without a range gives an empty string instead of being dropped, so the size of the
// result is also the number of requests. The HEAD count in the first test relies on this.
std::vector<std::string> ranges_of(const std::vector<json>& log, const char* method = "GET") {
    std::vector<std::string> out;
    for (const auto& e : log)
        if (e["method"] == method) out.push_back(e["range"].is_null() ? "" : e["range"].get<std::string>());
    return out;
}
}  // namespace

TEST_F(Transfer, RangedDownloadPlacesTheWholeFileAndCleansUp) {
    // 12595257 bytes, which doesn't divide evenly by 8, so the parts can't all have the same
    // length and the end of the last one is tested too.
    const std::uint64_t size = 12 * 1048576 + 12345;
    ASSERT_TRUE(run(server->url("plain.bin", size, 3), "plain.bin"));
    EXPECT_TRUE(TempProfile::read_file(final_path("plain.bin")) == FaultyFileServer::content(size, 3));
    for (const char* leftover : {"plain.bin.downloading", "plain.bin.download.meta", "plain.bin.download.meta.tmp"})
        EXPECT_FALSE(fs::exists(final_path(leftover))) << leftover;
    auto records = app.records();
    // At least the starting record, one progress report and the final record; the lines below
    // index into these.
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records.front()["status"], "starting");
    EXPECT_EQ(records.front()["message"], "接続中... (並列ダウンロード準備)");
    EXPECT_EQ(records[1]["speed_formatted"], "0 B/s") << "the first report comes at once";
    EXPECT_EQ(records[1]["message"], "高速並列ダウンロード中...");
    EXPECT_EQ(records.back()["status"], "completed");
    EXPECT_EQ(records.back()["active"], false);
    EXPECT_EQ(records.back()["downloaded_bytes"], size);
    // The snapshot must still show the final state after the run has ended. Going through text
    // turns the ordered json into the plain type the records are kept in.
    EXPECT_EQ(json::parse(to_json(download_progress_snapshot()).dump()), records.back());
    // Both events for every record, the language-model one first.
    std::lock_guard l(app.m);
    // The lock taken above is held to the end of the test. records() and last_record() take the
    // same mutex, which isn't recursive, so they must not be called from here on.
    ASSERT_EQ(app.events.size() % 2, 0u);
    for (std::size_t i = 0; i < app.events.size(); i += 2) {
        EXPECT_EQ(app.events[i].first, "qwen_download_progress");
        EXPECT_EQ(app.events[i + 1].first, "model_download_progress");
        EXPECT_EQ(app.events[i].second, app.events[i + 1].second);
    }
    auto log = server->log_for("plain.bin");
    EXPECT_EQ(ranges_of(log, "HEAD").size(), 1u);
    auto gets = ranges_of(log);
    // run() asks for 8 parts by default and each takes one request here, so a size probe would
    // show up as a ninth.
    EXPECT_EQ(gets.size(), 8u) << "no range probe once HEAD gave the size";
}

// Checks which requests are made for different answers to the size question. A file is split only
// above 10 MiB: 10485760 bytes go in one request, while 10485761 bytes go in 8 parts. 10485761 / 8
// rounds up to 1310721 bytes per part, so the first ends at 1310720 and the last is shorter, from
// 9175047 to 10485760. Without range support even 11 MiB stays in one piece. Where HEAD gives no
// usable size, a "bytes=0-0" request comes first.
TEST_F(Transfer, ProbeTable) {
    struct Case {
        const char* name;
        std::uint64_t size;
        std::string faults;
        std::vector<std::string> gets;  // ranges of the GET requests, in any order
    } cases[] = {
        {"no-accept.bin", 11 * 1048576, "noaccept=1", {"bytes=0-11534335"}},
        {"head-refused.bin",
         10485761,
         "nohead=1",
         {"bytes=0-0", "bytes=0-1310720", "bytes=1310721-2621441", "bytes=2621442-3932162", "bytes=3932163-5242883",
          "bytes=5242884-6553604", "bytes=6553605-7864325", "bytes=7864326-9175046", "bytes=9175047-10485760"}},
        {"exactly-ten.bin", 10485760, "", {"bytes=0-10485759"}},
        {"head-zero.bin", 4000, "headlen=0&noranges=1", {"bytes=0-0", "bytes=0-3999"}},
        {"redirected.bin", 50000, "redirect=3", {"bytes=0-49999"}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(run(server->url(c.name, c.size, 5, c.faults), c.name)) << c.name;
        EXPECT_TRUE(TempProfile::read_file(final_path(c.name)) == FaultyFileServer::content(c.size, 5)) << c.name;
        auto gets = ranges_of(server->log_for(c.name));
        // The parts are fetched in parallel, so the log order varies. Both lists are sorted as
        // text, which needn't be numeric order as long as it is the same for both.
        std::sort(gets.begin(), gets.end());
        auto want = c.gets;
        std::sort(want.begin(), want.end());
        // Following redirects can log the same range more than once. std::unique drops only
        // neighbouring duplicates, so it depends on the sort above.
        if (std::string(c.name) == "redirected.bin") gets.erase(std::unique(gets.begin(), gets.end()), gets.end());
        EXPECT_EQ(gets, want) << c.name;
    }
}

// Four different causes must give the same message: no answer that tells the size, more redirects
// than are followed, and two schemes that aren't allowed. The three redirects in the probe table
// still work, the eleven here don't.
TEST_F(Transfer, NoSizeOrForbiddenSchemeEndsWithAFinalErrorRecord) {
    const std::string size_error = "ファイルサイズの取得に失敗しました。URLまたは接続環境を確認してください。";
    struct Case {
        const char* name;
        std::string url;
    } cases[] = {
        {"no-size.bin", server->url("no-size.bin", 5000, 1, "headlen=none&noranges=1&nolen=1")},
        {"too-many-hops.bin", server->url("too-many-hops.bin", 5000, 1, "redirect=11")},
        {"local.bin", "file:///etc/hostname"},
        {"gopher.bin", "gopher://127.0.0.1:1/"},
    };
    for (const auto& c : cases) {
        auto r = run(c.url, c.name);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), size_error) << c.name;
        // The last record must be inactive and carry the error, or a listener would go on showing
        // a running download.
        auto rec = last_record();
        EXPECT_EQ(rec["active"], false) << c.name;
        EXPECT_EQ(rec["status"], "error") << c.name;
        EXPECT_EQ(rec["error"], size_error) << c.name;
        EXPECT_FALSE(fs::exists(final_path(c.name))) << c.name;
        // A run that fails this early must not leave a temporary file behind either.
        EXPECT_FALSE(fs::exists(final_path(std::string(c.name) + ".downloading"))) << c.name;
    }
}

TEST_F(Transfer, FaultyServersNeverLeaveAWrongFile) {
    // Just above 10 MiB, so the file is really split and the faults hit ranged requests for
    // separate parts.
    const std::uint64_t size = 11 * 1048576 + 777;
    // The first four servers misbehave in ways the download must get over within its retries; the
    // other eight must end in an error containing the given text. A wrong Content-Range and a body
    // that is too long share one message, since in both cases the answer isn't the range that was
    // asked for.
    struct Case {
        const char* name;
        std::string faults;
        bool completes;
        const char* error_part;  // part of the error text when it does not complete
    } cases[] = {
        {"drops.bin", "dropafter=300000&dropcount=5", true, ""},
        {"fails-twice.bin", "fail=2", true, ""},
        {"short-bodies.bin", "short=200000", true, ""},
        {"slow.bin", "rate=4000000", true, ""},
        {"whole-file-for-ranges.bin", "range200=1", false, "範囲指定を無視"},
        {"wrong-content-range.bin", "badcr=1", false, "要求した範囲と一致しません"},
        {"too-many-bytes.bin", "overlong=1", false, "要求した範囲と一致しません"},
        {"always-500.bin", "rangestatus=500", false, "HTTPステータスエラー: 500 Internal Server Error"},
        {"always-416.bin", "rangestatus=416", false, "HTTPステータスエラー: 416 Range Not Satisfiable"},
        {"always-404.bin", "rangestatus=404", false, "HTTPステータスエラー: 404 Not Found"},
        {"always-dropped.bin", "dropafter=1000", false, "通信読み込みエラー"},
        {"stalls.bin", "stallafter=5000", false, "通信読み込みエラー"},
    };
    // Counted apart from the checks on each case: a missing file is fine here, but one under the
    // final name with other bytes is not, whatever status the run returned.
    int wrong_files = 0;
    for (const auto& c : cases) {
        const std::string expected = FaultyFileServer::content(size, 9);
        // Only the stalling server gets a short stall limit: a busy machine must not cut the others.
        stall_limit = c.faults.find("stallafter") == std::string::npos ? std::chrono::milliseconds(30000)
                                                                       : std::chrono::milliseconds(300);
        // Four parts with two retries each. env() reads stall_limit during this call, so the limit
        // has to be chosen before it.
        auto r = run(server->url(c.name, size, 9, c.faults), c.name, 4, 2);
        EXPECT_EQ(r.ok(), c.completes) << c.name << ": " << (r ? "" : r.error());
        if (fs::exists(final_path(c.name)) && TempProfile::read_file(final_path(c.name)) != expected) ++wrong_files;
        auto rec = last_record();
        EXPECT_EQ(rec["active"], false) << c.name;
        if (c.completes) {
            EXPECT_TRUE(fs::exists(final_path(c.name))) << c.name;
            EXPECT_EQ(rec["status"], "completed") << c.name;
        } else {
            EXPECT_FALSE(fs::exists(final_path(c.name))) << c.name;
            EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
            EXPECT_EQ(rec["status"], "error") << c.name;
            // The listener and the caller must get the same error text.
            EXPECT_EQ(rec["error"], r.error()) << c.name;
        }
    }
    EXPECT_EQ(wrong_files, 0);
}

// At 600000 bytes the file goes in one part although 8 are asked for. After the cut the download
// has to continue from a later position, but the server answers with the file from byte 0. Writing
// that answer at the later position would give a file of wrong content, so the run has to fail.
TEST_F(Transfer, RangeIgnoredAfterACutIsAnErrorNotData) {
    const std::uint64_t size = 600000;
    auto r = run(server->url("no-ranges-cut.bin", size, 2, "noranges=1&dropafter=100000&dropcount=1"),
                 "no-ranges-cut.bin", 8, 2);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("範囲指定を無視"), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(final_path("no-ranges-cut.bin")));
    // Without the cut, such a server is fine: one part from byte 0.
    ASSERT_TRUE(run(server->url("no-ranges.bin", size, 2, "noranges=1"), "no-ranges.bin", 8, 2));
    EXPECT_TRUE(TempProfile::read_file(final_path("no-ranges.bin")) == FaultyFileServer::content(size, 2));
}

TEST_F(Transfer, InterruptedDownloadResumesFromItsPositions) {
    const std::string name = "resume.bin";
    // Four parts of 4 MiB. With 1 MiB per request and one retry a part gets 2 MiB at most, so the
    // first run can't finish.
    const std::uint64_t size = 16 * 1048576;
    // The fault is set by file name and not in the URL, so both runs use the very same URL.
    const std::string url = server->url(name, size, 4);
    // First run: every ranged request is cut after 1 MiB and a part may fail once.
    server->set_faults(name, "dropafter=1048576");
    auto first = run(url, name, 4, 1);
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().find("リトライ上限 (1回)"), std::string::npos) << first.error();
    auto rec = last_record();
    EXPECT_EQ(rec["status"], "error");
    EXPECT_EQ(rec["message"], "ダウンロード一時中断 (次回続きから再開可能): " + first.error());
    EXPECT_FALSE(fs::exists(final_path(name)));
    // Read now, because a completed run deletes this file and the expected ranges of the second
    // run are worked out from it.
    auto meta = read_download_metadata(TempProfile::read_file(final_path(name + ".download.meta")));
    ASSERT_TRUE(meta);
    ASSERT_EQ(meta->parts.size(), 4u);
    std::uint64_t held = 0;
    // current is the next byte still to fetch, so current - start is what a part already holds. A
    // part from 0 to 4194303 with current at 1048576 holds 1 MiB.
    for (const auto& p : meta->parts) held += p.current - p.start;
    EXPECT_GE(held, 1048576u);
    EXPECT_EQ(rec["downloaded_bytes"], held);

    // Second run (a restart): only the missing bytes are asked for.
    server->set_faults(name, "");
    // Empties the server's request log, so that ranges from the first run don't count for the
    // second.
    server->get("/_clear");
    // records[0] and the first report below must belong to the second run.
    app.events.clear();
    ASSERT_TRUE(run(url, name, 4, 1));
    EXPECT_TRUE(TempProfile::read_file(final_path(name)) == FaultyFileServer::content(size, 4));
    std::vector<std::string> want;
    // A finished part has current one past end and must not be asked for again. An unfinished one
    // continues at current, for example "bytes=1048576-4194303".
    for (const auto& p : meta->parts)
        if (p.current <= p.end) want.push_back("bytes=" + std::to_string(p.current) + "-" + std::to_string(p.end));
    expect_asked_for(ranges_of(server->log_for(name)), want, name);
    auto records = app.records();
    EXPECT_EQ(first_report_message(records), "前回の続きからレジューム中...");
    ASSERT_GE(records.size(), 2u);
    EXPECT_GE(records[1]["downloaded_bytes"].get<std::uint64_t>(), held) << "the first report counts the earlier run";
}

// Leaves a partial download made with 8 parts, then changes one thing before the second run:
// either the number of parts or the bytes on the server. In both cases the old positions no longer
// fit and must be dropped.
TEST_F(Transfer, ResumeFileOfAnotherPartCountOrAChangedFileStartsAfresh) {
    const std::uint64_t size = 16 * 1048576;
    for (const std::string which : {"other-count", "changed"}) {
        const std::string name = which + ".bin";
        const std::string url = server->url(name, size, 6);
        server->set_faults(name, "dropafter=524288");  // a part of 2 MiB cannot finish in two attempts
        ASSERT_FALSE(run(url, name, 8, 1));
        server->set_faults(name, "");
        int seed = 6;
        std::uint64_t parts = 8;
        if (which == "changed") {
            seed = 7;  // same size, other bytes
            server->change_file(name, size, seed);
        } else {
            parts = 4;
        }
        server->get("/_clear");
        app.events.clear();
        ASSERT_TRUE(run(url, name, parts, 1)) << which;
        EXPECT_TRUE(TempProfile::read_file(final_path(name)) == FaultyFileServer::content(size, seed)) << which;
        EXPECT_EQ(first_report_message(app.records()), "高速並列ダウンロード中...") << which;
        // Lists the ranges of an untouched plan. A resumed part would ask from somewhere in its
        // middle, so its full range would be missing from the log and the check would fail.
        Plan plan = make_plan(size, true, parts);
        std::vector<std::string> want;
        for (const auto& p : plan.parts)
            want.push_back("bytes=" + std::to_string(p.start) + "-" + std::to_string(p.end));
        expect_asked_for(ranges_of(server->log_for(name)), want, which);
    }
}

TEST_F(Transfer, FileChangingDuringTheDownloadIsNotStitched) {
    const std::string name = "changes-midway.bin";
    const std::uint64_t size = 12 * 1048576;
    const std::string url = server->url(name, size, 1);
    // Every part is cut after 1 MiB, so each asks again after the server swapped the file
    // (at the first progress report): those requests carry the old validator in If-Range.
    server->set_faults(name, "dropafter=1048576");
    // Swaps the file on the server from inside the progress callback, which puts the change
    // between the size request and the retries. A local class can't use the test's local
    // variables, so the name is handed in as a member.
    struct SwapApp : RecordingApp {
        FaultyFileServer* s = nullptr;
        std::string name;
        bool swapped = false;
        void send_event(const std::string& ev, const nlohmann::ordered_json& p) override {
            // Waits for "downloading", because a swap during "starting" could come before the
            // download has seen the first version. The flag is needed as each record is sent twice
            // and reports repeat; only the first may swap.
            if (p["status"] == "downloading" && !swapped) {
                swapped = true;
                // The length must stay equal to size above, so that the length can't give the
                // change away.
                s->change_file(name, 12 * 1048576, 2);
            }
            RecordingApp::send_event(ev, p);
        }
    } swap_app;
    // Must be set before the download starts, since the callback uses the pointer at the first
    // report.
    swap_app.s = server;
    swap_app.name = name;
    // run() always reports to the fixture's own app, so this test takes the lease and calls the
    // download itself to put swap_app in its place.
    auto lease = try_acquire_download();
    ASSERT_TRUE(lease);
    DownloadEnv e = env();
    e.app = &swap_app;
    auto r = parallel_download(std::move(*lease), {url, dir.dir() / "models", name, 4, 3, false}, e);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("変更されました"), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(final_path(name)));
    // The next run sees the new validator and starts afresh.
    server->set_faults(name, "");
    ASSERT_TRUE(run(url, name, 4, 3));
    // Seed 2 is the swapped content, so nothing kept from the first version may be in the file.
    EXPECT_TRUE(TempProfile::read_file(final_path(name)) == FaultyFileServer::content(size, 2));
}

TEST_F(Transfer, FileAlreadyInPlaceAboveOneMebibyte) {
    fs::create_directories(dir.dir() / "models");
    // One byte decides: 1048577 bytes count as a file already in place, 1048576 don't and are
    // downloaded over. The content is filler and the length differs from the server's 2000000
    // bytes, so neither is compared.
    for (std::uint64_t n : {1048577ull, 1048576ull}) {
        const std::string name = "in-place-" + std::to_string(n) + ".bin";
        { std::ofstream(final_path(name), std::ios::binary) << std::string(n, 'z'); }
        { std::ofstream(final_path(name + ".downloading")) << "old"; }
        ASSERT_TRUE(run(server->url(name, 2000000, 1), name));
        // An empty log proves that the existing file was accepted without asking the server at
        // all.
        bool requested = !server->log_for(name).empty();
        if (n == 1048577) {
            EXPECT_FALSE(requested);
            EXPECT_EQ(last_record()["message"], "モデルは既に配置されています。");
            EXPECT_EQ(last_record()["max_retries"], 3);
            EXPECT_EQ(fs::file_size(final_path(name)), n);
        } else {
            EXPECT_TRUE(requested);
            EXPECT_TRUE(TempProfile::read_file(final_path(name)) == FaultyFileServer::content(2000000, 1));
        }
        // The stale temporary file must be gone in both cases, also when nothing was downloaded.
        EXPECT_FALSE(fs::exists(final_path(name + ".downloading")));
    }
}

TEST_F(Transfer, OneDownloadAtATimeAndSubFoldersInsideTheTarget) {
    {
        // Held only within this block. The lease has to be released at its end, or the download
        // below would be refused as busy.
        auto held = try_acquire_download();
        ASSERT_TRUE(held);
        EXPECT_FALSE(try_acquire_download());
        auto r = run(server->url("busy.bin", 1000, 1), "busy.bin");
        EXPECT_FALSE(r);
        EXPECT_TRUE(server->log_for("busy.bin").empty());
    }
    // The test doesn't create the "vae" folder, so the download has to make it under the target
    // folder.
    ASSERT_TRUE(run(server->url("ae.safetensors", 3000, 1), "vae/ae.safetensors"));
    EXPECT_TRUE(TempProfile::read_file(final_path("vae/ae.safetensors")) == FaultyFileServer::content(3000, 1));
}

// Two program instances download the same file: the second answers busy at once and
// touches nothing; the first places the whole file, and nothing removes it.
TEST_F(Transfer, TwoProcessesDownloadingOneFilePlaceItOnce) {
    // The rate limit keeps the first instance busy long enough for the second to start while it is
    // still downloading.
    const std::uint64_t size = 4 * 1048576;
    const std::string name = "shared.bin";
    const std::string url = server->url(name, size, 11, "rate=1048576");
    // The bridge program is expected beside the test binary, which /proc/self/exe leads to
    // whatever the working directory is.
    const fs::path bridge = fs::read_symlink("/proc/self/exe").parent_path() / "kl-download-bridge";
    ASSERT_TRUE(fs::exists(bridge)) << bridge;
    const fs::path models = dir.dir() / "models";
    // One child process with its collected output. The reader thread writes to out without a lock,
    // so call records() only after finish() has joined that thread.
    struct Instance {
        std::unique_ptr<kl::platform::Process> proc;
        std::string out;
        std::thread reader;
        std::vector<json> records() const {
            std::vector<json> r;
            std::istringstream in(out);
            for (std::string line; std::getline(in, line);) {
                // Parsing without exceptions turns a line that isn't JSON into a value that is no
                // object, so other output is skipped.
                auto j = json::parse(line, nullptr, false);
                if (j.is_object() && j.value("event", "") == "model_download_progress") r.push_back(j["payload"]);
            }
            return r;
        }
    };
    // Returns nothing because ASSERT_TRUE needs a void function; on failure it leaves only this
    // lambda, not the test.
    auto start = [&](Instance& in) {
        json call = {{"id", 1},
                     {"cmd", "download_model"},
                     {"args", {{"url", url}, {"filename", name}, {"folder", "diffusion_models"}, {"concurrency", 4}}}};
        kl::platform::ProcessSpec s;
        s.program = "/bin/sh";
        // The shell pipes one command line into the bridge and then closes its input. The values
        // arrive as $0 to $3 and not inside the script text, so quotes in the JSON or in a path
        // need no escaping. A pipeline returns the status of its last command, so the exit code is
        // the bridge's.
        s.args = {"-c",
                  "printf '%s\\n' \"$0\" | \"$1\" --models \"$2\" --text-encoders \"$2\" --settings \"$3\"",
                  call.dump(),
                  bridge.string(),
                  models.string(),
                  (dir.dir() / "settings").string()};
        s.out = kl::platform::Output::Pipe;
        auto p = kl::platform::start_process(s);
        ASSERT_TRUE(p) << p.error();
        in.proc = std::move(*p);
        // Drains the output while the child runs; with a full pipe the child would block and never
        // exit. The thread keeps a reference to the Instance, which therefore must not move.
        in.reader = std::thread([&in] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(in.proc->stdout_fd(), buf, sizeof buf)) > 0)
                in.out.append(buf, static_cast<std::size_t>(n));
        });
    };
    auto finish = [](Instance& in) {
        int code = in.proc->wait();
        // The reader stops when the pipe closes, so after the join the output is complete.
        in.reader.join();
        return code;
    };
    const fs::path target = models / "diffusion_models";
    Instance first, second;
    start(first);
    // The first is under way: its temporary file is there, its space set aside.
    const fs::path temp = target / (name + ".downloading");
    ASSERT_TRUE(kltest::wait_until(
        [&] {
            struct stat st {};
            // st_blocks counts units of 512 bytes, so 4 MiB needs at least 8192. The plain file
            // size wouldn't do, as a sparse file shows its full length without having the space.
            return ::stat(temp.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_blocks) * 512 >= size;
        },
        std::chrono::seconds(30)));
    start(second);
    // Being busy is reported in the records and not by the exit code, which is 0 here as well.
    EXPECT_EQ(finish(second), 0);
    auto busy = second.records();
    ASSERT_FALSE(busy.empty()) << second.out;
    EXPECT_EQ(busy.back()["status"], "error");
    EXPECT_NE(busy.back()["message"].get<std::string>().find(kFileBusyMessage), std::string::npos);
    EXPECT_TRUE(fs::exists(temp)) << "the second removed the first one's file";

    EXPECT_EQ(finish(first), 0);
    auto done = first.records();
    ASSERT_FALSE(done.empty()) << first.out;
    EXPECT_EQ(done.back()["status"], "completed") << done.back().dump();
    // A later run finds the file in place and leaves it.
    Instance third;
    start(third);
    EXPECT_EQ(finish(third), 0);
    // At 4 MiB the file is above the 1 MiB limit for a file in place, so this run ends as
    // completed too.
    EXPECT_EQ(third.records().back()["status"], "completed");
    EXPECT_TRUE(TempProfile::read_file(target / name) == FaultyFileServer::content(size, 11));
    for (const char* leftover : {".downloading", ".download.meta"})
        EXPECT_FALSE(fs::exists(target / (name + leftover))) << leftover;
}

// A models folder that other users may write to (sticky like /tmp, or open to all): a
// link that another user put under one of the download's names is never written
// through; where the download cannot go on, the record tells the user which file.
TEST_F(Transfer, LinksPlantedByAnotherUserAreNeverWrittenThrough) {
    // Only root can switch to another user id to create the links.
    if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
    struct Case {
        const char* suffix;  // appended to the file's name ("" is the final name itself)
        mode_t folder_mode;
        const char* told;  // the start of the error, or nullptr when the download completes
    };
    const Case cases[] = {
        {".downloading", 01777, "一時ファイル作成失敗: "},
        {".downloading", 0777, "一時ファイル作成失敗: "},
        {".download.lock", 01777, "ロックファイル作成失敗: "},
        {".download.lock", 0777, "ロックファイル作成失敗: "},
        {".download.meta", 01777, nullptr},
        {".download.meta.tmp", 01777, nullptr},
        {"", 01777, nullptr},
    };
    const std::uint64_t size = 2 * 1048576 + 7;
    const std::string name = "shared.bin";
    const fs::path ours = dir.dir() / "ours.txt";
    for (const auto& c : cases) {
        // to_string prints the mode in decimal: 1023 stands for 01777 and 511 for 0777.
        SCOPED_TRACE(std::string(c.suffix) + " in a folder of mode " + std::to_string(c.folder_mode));
        // Written anew for each case so that damage from one can't hide in the next. Its 8 bytes
        // are far too few to count as a model already in place through the link at the final name.
        std::ofstream(ours, std::ios::binary | std::ios::trunc) << "precious";
        std::string tmpl = "/tmp/kl-shared-models-XXXXXX";
        // mkdtemp writes the chosen name back into the string, so the path may be taken from it
        // only afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        const fs::path shared = tmpl;
        // mkdtemp makes the folder private to its owner; the second user could not create anything
        // in it without this.
        ASSERT_EQ(::chmod(shared.c_str(), c.folder_mode), 0);
        const fs::path planted = shared / (name + c.suffix);
        const std::string plant = "setpriv --reuid=65534 --regid=65534 --clear-groups ln -s '" + ours.string() + "' '" +
                                  planted.string() + "'";
        ASSERT_EQ(std::system(plant.c_str()), 0) << plant;
        struct stat st {};
        // lstat looks at the link itself. Without these checks a link that is missing or owned by
        // root would let the case pass without testing anything.
        ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
        ASSERT_TRUE(S_ISLNK(st.st_mode));
        ASSERT_EQ(st.st_uid, 65534u);

        // run() always downloads into the fixture's own folder, so the request for the shared
        // folder is built here.
        auto lease = try_acquire_download();
        ASSERT_TRUE(lease);
        DownloadRequest r{server->url(name, size, 5), shared, name, 4, 3, false};
        kl::Status got = parallel_download(std::move(*lease), r, env());

        // Must hold for every case, whether the download completes or gives up.
        EXPECT_EQ(TempProfile::read_file(ours), "precious");
        if (c.told) {
            EXPECT_FALSE(got);
            auto rec = last_record();
            EXPECT_EQ(rec["status"], "error");
            const std::string message = rec["message"];
            EXPECT_NE(message.find(c.told), std::string::npos) << message;
            // The message must name the planted path, so that the user knows which file to remove.
            EXPECT_NE(message.find(planted.string() + " がリンクになっているため"), std::string::npos) << message;
            // symlink_status doesn't follow links, so even a link that leads nowhere would count
            // as something placed.
            EXPECT_FALSE(fs::exists(fs::symlink_status(shared / name))) << "nothing placed";
        } else {
            EXPECT_TRUE(got) << (got ? "" : got.error());
            // Again without following links: a planted link still standing at the final name would
            // fail here even if its target were a regular file.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(shared / name)));
            EXPECT_TRUE(TempProfile::read_file(shared / name) == FaultyFileServer::content(size, 5));
        }
        // remove_all deletes links themselves and not what they point to, so ours.txt stays for
        // the next case.
        fs::remove_all(shared);
    }
}
