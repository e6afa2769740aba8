// The core's HTTP client, downloader and dispatcher on Windows, against a loopback server
// in the test (run under wine, or on Windows).
#include <gtest/gtest.h>

#include "loopback_server.h"
// after winsock2.h
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "../../support/native/core_rig.h"
#include "../../support/native/temp_profile.h"
#include "core/downloader/download.h"
#include "core/env/memory_check.h"
#include "core/env/python_finder.h"
#include "core/llm/loopback_http.h"
#include "core/net/http.h"
#include "core/platform/powershell_output.h"
#include "core/platform/remedy.h"
#include "core/settings/settings.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string shift_jis(const std::wstring& text) {
    // Called twice: without a buffer the function only returns the number of bytes needed, then
    // the second call fills a string of that size. Passing the text's length keeps a terminating
    // zero out of the count.
    int n = ::WideCharToMultiByte(932, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(932, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The answers of the exchange cases, by path.
std::string exchange_server(const LoopbackRequest& r, LoopbackServer& s) {
    using S = LoopbackServer;
    // Method, content type and body are joined by single blanks, so a GET with neither type nor
    // body comes back as "GET" and two blanks, which the redirect test expects.
    if (r.target == "/echo")
        return S::reply("200 OK", "Content-Type: text/plain\r\n",
                        r.method + " " + (r.header("content-type") ? *r.header("content-type") : "") + " " + r.body);
    if (r.target.starts_with("/hop/")) {
        // The number after the five characters of "/hop/" is how many further hops follow. /hop/0
        // itself still redirects, to /echo, so /hop/n costs n + 1 redirects.
        int left = std::stoi(r.target.substr(5));
        return S::reply("302 Found",
                        "Location: " + (left ? "/hop/" + std::to_string(left - 1) : std::string("/echo")) + "\r\n", "");
    }
    if (r.target == "/gone") return S::reply("404 Not Found", "", "<html>gone</html>");
    // Announces 100 bytes and sends nine, so the headers are fine and the body fails.
    if (r.target == "/cut") return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly this";
    if (r.target == "/garbage") return "garbage\r\n\r\n";
    // Five seconds is well beyond the 300 ms limit and the 200 ms abort used below, and beyond the
    // 3 s both checks allow.
    if (r.target == "/silent") s.pause(5s);
    return "";
}

}  // namespace

// GET and POST, status texts, redirects followed up to the limit, a broken body, a broken
// reply, the time limit and the abort flag.
TEST(WinHttp, ExchangesWithALoopbackServer) {
    LoopbackServer server(exchange_server);
    const std::string base = server.base();

    // A non-empty body is sent as a POST with the type application/json, as the echoed line shows.
    auto post = kl::llm::http_exchange(base + "/echo", R"({"a":1})", 5s);
    ASSERT_TRUE(post) << post.error();
    EXPECT_EQ(post->status_text, "200 OK");
    EXPECT_EQ(post->body, R"(POST application/json {"a":1})");
    EXPECT_FALSE(post->body_failed);

    auto gone = kl::llm::http_exchange(base + "/gone", "", 5s);
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_EQ(gone->status_text, "404 Not Found");
    EXPECT_EQ(gone->body, "<html>gone</html>");

    // The language-model calls take a redirect as the answer; the others follow ten.
    auto moved = kl::llm::http_exchange(base + "/hop/0", "", 5s);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->status, 302);
    // Since /hop/n takes n + 1 redirects, 9 uses exactly the ten allowed and 10 asks for an
    // eleventh.
    struct Hops {
        int hops;
        bool ok;
    } hop_cases[] = {{1, true}, {9, true}, {10, false}};
    for (const auto& c : hop_cases) {
        kl::net::HttpOptions o;
        o.max_redirects = 10;
        auto r = kl::net::http_perform(base + "/hop/" + std::to_string(c.hops), o);
        // Finishing is not enough: the final answer must be the 200 from /echo. For the failing
        // case either condition may be the one that breaks.
        EXPECT_EQ(r.end == kl::net::HttpResult::End::Done && r.head.status == 200, c.ok) << c.hops << ": " << r.error;
        if (c.ok) EXPECT_EQ(r.body, "GET  ");
    }

    // The status line arrived, so the exchange counts as a result with body_failed set. The
    // garbage reply below has no valid head and yields no result at all.
    auto cut = kl::llm::http_exchange(base + "/cut", "", 5s);
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_TRUE(cut->body_failed);
    EXPECT_FALSE(cut->body_error.empty());

    EXPECT_FALSE(kl::llm::http_exchange(base + "/garbage", "", 5s));

    auto start = std::chrono::steady_clock::now();
    auto silent = kl::llm::http_exchange(base + "/silent", "", 300ms);
    EXPECT_FALSE(silent);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

    // The flag is read by the exchange while the other thread sets it, hence the atomic. It must
    // outlive both.
    std::atomic<bool> abort{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        abort = true;
    });
    start = std::chrono::steady_clock::now();
    // The time limit here is 30 s, so ending within 3 s can only be the work of the abort flag.
    auto aborted = kl::llm::http_exchange(base + "/silent", "", 30s, &abort);
    // Joined before the checks, since destroying a thread that is still joinable ends the program.
    stopper.join();
    EXPECT_FALSE(aborted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

namespace {

// Bytes depend on their position, so a part that is lost or written at the wrong offset shows up.
// The i >> 9 term shifts the pattern every 512 bytes: byte 0 is 0 and byte 512 is 67073 % 251 =
// 56.
std::string file_bytes(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + (i >> 9)) % 251);
    return out;
}

// A file server with ranges; the first ranged answer from `cut_at` on breaks off halfway.
struct FileServer {
    std::string content;
    // The default lies beyond any offset a test asks for, so nothing is cut unless a test sets it.
    std::uint64_t cut_at = UINT64_MAX;
    std::atomic<bool> cut_done{false};
    std::atomic<int> ranged{0};
    // Declared last on purpose: its handler uses the members above through this, so they must be
    // built before the server starts and destroyed after it stops. content has to be filled before
    // the first request and left alone from then on.
    LoopbackServer server{[this](const LoopbackRequest& r, LoopbackServer&) { return answer(r); }};

    std::string answer(const LoopbackRequest& r) {
        const std::string size = std::to_string(content.size());
        const std::string common = "Accept-Ranges: bytes\r\nETag: \"v1\"\r\n";
        // Tells the size and that ranges are accepted, without sending a body.
        if (r.method == "HEAD") return "HTTP/1.1 200 OK\r\n" + common + "Content-Length: " + size + "\r\n\r\n";
        const std::string* range = r.header("range");
        if (!range) return LoopbackServer::reply("200 OK", common, content);
        unsigned long long a = 0, b = 0;
        std::sscanf(range->c_str(), "bytes=%llu-%llu", &a, &b);
        // Both ends of a range are inclusive, so the last valid offset is size - 1 and the length
        // is b - a + 1: bytes 0-3 are four bytes.
        b = std::min<unsigned long long>(b, content.size() - 1);
        // Counts each ranged answer, the broken one included.
        ++ranged;
        std::string body = content.substr(a, b - a + 1);
        // The length of the full part is announced even when half of it is sent, which is how the
        // client can tell that the connection broke off.
        std::string head = "HTTP/1.1 206 Partial Content\r\n" + common + "Content-Range: bytes " + std::to_string(a) +
                           "-" + std::to_string(b) + "/" + size + "\r\nContent-Length: " + std::to_string(body.size());
        // The offset is tested first, so a part below cut_at does not use up the single cut.
        // exchange() then lets just one of several parallel requests take it.
        if (a >= cut_at && !cut_done.exchange(true))
            return head + "\r\nConnection: close\r\n\r\n" + body.substr(0, body.size() / 2);
        return head + "\r\n\r\n" + body;
    }
};

}  // namespace

// Parts in parallel, one of them broken off once and resumed where it stopped.
TEST(WinDownload, PartsFromALoopbackServerMakeTheWholeFile) {
    struct Case {
        const char* name;
        bool cut;
    } cases[] = {{"whole.bin", false}, {"resumed.bin", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempProfile dir;
        FileServer files;
        // Over 10 MiB, so the download runs in parts.
        files.content = file_bytes(10 * 1048576 + 777);
        if (c.cut) files.cut_at = 4 * 1048576;
        kltest::RecordingApp app;
        kl::downloader::DownloadEnv env;
        env.app = &app;
        // Answers every lookup with nothing, so variables set on the test machine have no
        // influence.
        env.getenv = [](const char*) { return std::optional<std::string>(); };
        // Intervals and pauses are cut to almost nothing, so the retry after the cut does not slow
        // the test.
        env.timings.reporter_interval = 20ms;
        env.timings.retry_unit = 1ms;
        env.timings.placement_wait = 0ms;
        env.timings.rename_pause = 0ms;
        env.timings.cleanup_pause = 0ms;
        // The lease is moved into the download. Acquiring it again in the second round also shows
        // that the first download gave it back.
        auto lease = kl::downloader::try_acquire_download();
        ASSERT_TRUE(lease);
        kl::downloader::DownloadRequest req{
            files.server.base() + "/f/" + c.name, dir.dir() / "models", c.name, 4, 3, false};
        auto done = kl::downloader::parallel_download(std::move(*lease), req, env);
        ASSERT_TRUE(done) << done.error();
        // Compared inside EXPECT_TRUE so that a failure does not print two files of ten megabytes.
        EXPECT_TRUE(TempProfile::read_file(dir.dir() / "models" / c.name) == files.content);
        // The partial file and its bookkeeping files must be gone once the download has succeeded.
        for (const char* suffix : {".downloading", ".download.meta", ".download.meta.tmp"})
            EXPECT_FALSE(fs::exists(dir.dir() / "models" / (std::string(c.name) + suffix))) << suffix;
        // Four ranged requests fetch the file; the broken one needs a fifth for what it still
        // lacks.
        EXPECT_EQ(files.ranged, c.cut ? 5 : 4);
        EXPECT_EQ(files.cut_done.load(), c.cut);
    }
}

// The core wired as the program wires it: commands by name, their arguments checked, the
// settings file written, and the version check over HTTP with a Shift_JIS reply.
TEST(WinDispatcher, CommandsRunThroughTheWiredCore) {
    const std::wstring doc = L"<chkversion><status>最新版があります</status></chkversion>";
    LoopbackServer server([&](const LoopbackRequest& r, LoopbackServer&) {
        // KL_VERSION is joined to the literal at compile time. A request with another path or
        // version gets a 404, which makes the version check below fail.
        if (r.target != "/tessel/chkversion/?ver=" KL_VERSION) return LoopbackServer::reply("404 Not Found", "", "");
        return LoopbackServer::reply("200 OK", "Content-Type: text/xml; charset=Shift_JIS\r\n", shift_jis(doc));
    });
    TempProfile profile;
    setenv("KL_VERSION_SERVER", server.base().c_str(), 1);
    kltest::RecordingApp app;
    kl::Core core{app, nullptr};

    // An unknown command gives no answer at all, while a known command with a bad argument, such
    // as the string "yes" for a boolean, gives an answer whose ok is false.
    EXPECT_FALSE(kltest::call(core, "no_such_command"));
    auto version = kltest::call(core, "get_app_version");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->value, KL_VERSION);

    auto bad = kltest::call(core, "set_auto_translate_setting", json{{"enabled", "yes"}});
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->ok);
    auto set = kltest::call(core, "set_auto_translate_setting", json{{"enabled", false}});
    ASSERT_TRUE(set && set->ok) << (set ? set->text : "");
    auto got = kltest::call(core, "get_auto_translate_setting");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, false);
    // The file stores the setting under another key than the command's name suggests. The search
    // includes the blank after the colon, so it depends on the file's formatting too.
    EXPECT_NE(
        TempProfile::read_file(profile.dir() / ".kq7-studio" / "config.json").find("\"auto_translate_prompt\": false"),
        std::string::npos);

    auto checked = kltest::call(core, "check_version_status");
    // Removed before the assertions, because a failing ASSERT returns at once and would leave the
    // override set for later tests.
    unsetenv("KL_VERSION_SERVER");
    ASSERT_TRUE(checked);
    ASSERT_TRUE(checked->ok) << checked->text;
    EXPECT_EQ(checked->value["status"], "最新版があります");
    EXPECT_TRUE(fs::exists(profile.dir() / ".tessel" / "chkversion.xml"));
}

// Where the interpreter search looks on Windows, in order; what it takes from where.exe's
// lines and from a running ComfyUI's command line.
TEST(WinPython, SearchPlacesAndPicks) {
    TempProfile profile;
    const std::string u = profile.dir().string();
    // A fixed value makes the step 5 paths predictable on any machine.
    _putenv_s("LOCALAPPDATA", "C:\\L");
    std::vector<std::string> got;
    // Each candidate becomes its step number, a blank and its path. The second step 2 entry has an
    // empty path, so it shows as "2 " and its place in the order is checked too.
    for (const auto& c : kl::env::python_candidates("C:\\r"))
        got.push_back(std::to_string(c.step) + " " + c.path.string());
    std::vector<std::string> want = {"2 C:\\r\\python_embeded\\python.exe", "2 ", "4 " + u + "\\anaconda3\\python.exe",
                                     "4 " + u + "\\miniconda3\\python.exe"};
    for (const char* v : {"Python310", "Python311", "Python312", "Python313"})
        want.push_back("4 " + u + "\\AppData\\Local\\Programs\\Python\\" + v + "\\python.exe");
    for (const char* p : {"C:\\L\\Comfy-Desktop\\ComfyUI-Installs\\ComfyUI\\ComfyUI\\.venv\\Scripts\\python.exe",
                          "C:\\L\\Comfy-Desktop\\ComfyUI-Installs\\ComfyUI\\.venv\\Scripts\\python.exe",
                          "C:\\L\\Programs\\ComfyUI\\python_embeded\\python.exe",
                          "C:\\L\\Programs\\ComfyUI\\resources\\app\\python_embeded\\python.exe"})
        want.push_back(std::string("5 ") + p);
    for (const char* p : {"C:\\ComfyUI_windows_portable", "D:\\ComfyUI_windows_portable",
                          "E:\\ComfyUI_windows_portable", "C:\\ComfyUI", "D:\\ComfyUI"})
        want.push_back(std::string("6 ") + p + "\\python_embeded\\python.exe");
    for (const char* p :
         {"\\Desktop\\ComfyUI_windows_portable", "\\Downloads\\ComfyUI_windows_portable", "\\Desktop\\ComfyUI"})
        want.push_back("6 " + u + p + "\\python_embeded\\python.exe");
    // The whole list is compared, so a missing, extra or moved place fails the test.
    EXPECT_EQ(got, want);

    // Stands in for the file system: a path exists unless it contains "missing".
    auto present = [](const fs::path& p) { return p.string().find("missing") == std::string::npos; };
    // The WindowsApps entry is passed over although it counts as present, the second line does not
    // exist, and the third is taken without its CRLF.
    EXPECT_EQ(kl::env::pick_where_line(
                  "C:\\Users\\u\\AppData\\Local\\Microsoft\\WindowsApps\\python.exe\r\nC:\\missing\\python.exe\r\n"
                  "C:\\Python312\\python.exe\r\n",
                  present),
              "C:\\Python312\\python.exe");
    std::vector<kl::platform::ProcessRecord> running(1);
    running[0].executable = "C:\\P\\python_embeded\\python.exe";
    // The command line runs ComfyUI's main.py, and the answer is the path of the interpreter
    // running it.
    running[0].command_line = "C:\\P\\python_embeded\\python.exe -s ComfyUI\\main.py";
    EXPECT_EQ(kl::env::pick_comfy_interpreter(running, present), "C:\\P\\python_embeded\\python.exe");
}

// The memory figures and the installer name the page file and the batch file;
// reproduction scripts start as PowerShell.
TEST(WinTexts, PageFileBatchFileAndPowerShell) {
    TempProfile profile;
    // The profile is new and holds no settings, so this reads the default.
    EXPECT_EQ(kl::settings::read_string("api_format"), "powershell");
    // Sizes in GB are printed with two decimals, so 15.8 becomes 15.80 and 20 becomes 20.00, while
    // the page file figures stay whole MB.
    auto r = *kl::platform::windows_form::parse_memory_output(true, "2025-01-02 03:04:05,15.8,8.12,31.5,20,4096,8192");
    EXPECT_EQ(kl::env::memory_log_line(r),
              "[2025-01-02 03:04:05] 物理メモリ(RAM): 合計 15.80 GB, 空き 8.12 GB | 仮想メモリ: 合計 31.50 GB, 空き "
              "20.00 GB | ページファイル設定: 初期 4096 MB, 最大 8192 MB");
    std::string text = kl::env::memory_warning_text(r, kl::env::edition_for("com.korvel.velmo"));
    EXPECT_NE(text.find("\n・ページファイル設定: 初期 4096 MB / 最大 8192 MB\n"), std::string::npos);
    EXPECT_EQ(std::string(kl::platform::installer_script_word()) + "が見つかりません: ",
              "バッチファイルが見つかりません: ");
}
