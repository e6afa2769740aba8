/*
 * Runs the version commands through the dispatcher against HTTP servers on the loopback address,
 * and checks the command's answer, the log on stderr and the files left in a temporary profile. A
 * test builds its canned answer with reply(), starts a server on it, points a Rig at that server
 * and then calls the command by name. The server address travels in an environment variable, so
 * use_server() has to run before the call. A successful check writes the decoded body into two
 * profile folders, and the failure cases look for the absence of those same files.
 */
#include "core/version/version_check.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <chrono>
#include <future>

#include "../support/native/core_rig.h"
#include "../support/native/loopback_http.h"
#include "../support/native/temp_profile.h"
#include "core/dispatch/dispatcher.h"
#include "core/runtime/services.h"

using namespace kl;
using namespace kl::dispatch;
using json = nlohmann::json;

namespace {
// A profile folder, the version commands behind a dispatcher, and the server override.
struct Rig {
    // Declaration order matters: the profile is in place before the core is built and outlives it,
    // and app must exist before core, which is constructed from it.
    TempProfile profile;
    kltest::RecordingApp app;
    Core core{app, nullptr};
    Rig() {
        // Loopback servers are reached directly, whatever proxy the machine has.
        for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) unsetenv(v);
    }
    // The environment belongs to the whole process, so the override is removed here or a later
    // test would still ask a server that is gone.
    ~Rig() { unsetenv("KL_VERSION_SERVER"); }
    void use_server(const std::string& base) { setenv("KL_VERSION_SERVER", base.c_str(), 1); }
    // Gives the ok flag and the value for a structured binding. If the dispatcher returns no
    // answer, the test is marked failed and (false, null) comes back, so nothing dereferences an
    // empty result.
    std::pair<bool, json> call(const std::string& name, const json& args = json::object()) {
        auto a = kltest::call(core, name, args);
        EXPECT_TRUE(a) << name;
        return a ? std::pair<bool, json>(a->ok, a->value) : std::pair<bool, json>(false, nullptr);
    }
    bool saved(const char* folder) const { return std::filesystem::exists(profile.dir() / folder / "chkversion.xml"); }
    std::string read_saved(const char* folder) const {
        return TempProfile::read_file(profile.dir() / folder / "chkversion.xml");
    }
};

// Each header passed in must bring its own CRLF, because Content-Length is appended directly
// behind them. The length counts bytes, so a body already converted to another charset is measured
// correctly.
std::string reply(const std::string& status_line, const std::string& headers, const std::string& body) {
    return "HTTP/1.1 " + status_line + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Twice the input size is ample room: a CP932 character takes at most two bytes and a UTF-8 one at
// least one. iconv lowers ol as it writes, so the size minus ol is the length produced.
std::string to_cp932(const std::string& utf8) {
    iconv_t cd = iconv_open("CP932", "UTF-8");
    std::string out(utf8.size() * 2, '\0');
    char* in = const_cast<char*>(utf8.data());
    char* o = out.data();
    std::size_t il = utf8.size(), ol = out.size();
    iconv(cd, &in, &il, &o, &ol);
    iconv_close(cd);
    out.resize(out.size() - ol);
    return out;
}
}  // namespace

TEST(VersionCheck, ShiftJisReplyIsDecodedSavedTwiceAndRead) {
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<chkversion><status> 最新版 1.1 があります </status>"
        "<info><text>新機能のお知らせ</text><url>https://a.example/~news</url><icon>NEW</icon></info></chkversion>";
    // The literal is UTF-8; only here does it become the Shift_JIS bytes that both the header and
    // the XML declaration announce.
    LoopbackHttp server(reply("200 OK", "Content-Type: text/xml; charset=Shift_JIS\r\n", to_cp932(doc)));
    Rig r;
    r.use_server(server.base_url());
    // Capturing ends before the first assertion, so an early return cannot leave stderr
    // redirected.
    testing::internal::CaptureStderr();
    auto [ok, value] = r.call("check_version_status");
    std::string log = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(ok) << value;
    // The blanks around the status text are trimmed. The document has no enabled tag, yet
    // ad_enabled is true because text and url are both present.
    EXPECT_EQ(value, json({{"status", "最新版 1.1 があります"},
                           {"ad_text", "新機能のお知らせ"},
                           {"ad_url", "https://a.example/~news"},
                           {"ad_icon", "NEW"},
                           {"ad_enabled", true}}));
    EXPECT_EQ(server.request_line(), "GET /tessel/chkversion/?ver=1.0.0 HTTP/1.1");
    // Both copies hold the decoded UTF-8 text, although its XML declaration still says Shift_JIS.
    EXPECT_EQ(r.read_saved(".tessel"), doc);
    EXPECT_EQ(r.read_saved(".kq7-studio"), doc);
    EXPECT_NE(log.find("[Version] バージョン確認開始: ver=1.0.0, url=" + server.base_url() +
                       "/tessel/chkversion/?ver=1.0.0\n"),
              std::string::npos)
        << log;
    // The logged size is that of the decoded text. The Japanese characters take three bytes each
    // in UTF-8 and two on the wire, so counting the received bytes would give a smaller number.
    EXPECT_NE(log.find("[Version] レスポンス取得成功 (サイズ: " + std::to_string(doc.size()) + " bytes)\n"),
              std::string::npos)
        << log;
}

// Covers a bad status, an unknown charset, a body cut short and a reply that is not HTTP. The
// status text comes from the code alone: the server's own phrase "Whatever" is dropped and 599
// reads "599 {unknown status code}".
TEST(VersionCheck, FailuresRejectAndSaveNothing) {
    struct Case {
        std::string response;
        const char* error;  // the rejection text (nullptr: the client's own text, not checked)
        const char* log;
    } cases[] = {
        {reply("404 Not Found", "", "<html>gone</html>"), "HTTP status: 404 Not Found",
         "[Version] HTTPステータスエラー: code=404 Not Found\n"},
        {reply("599 Whatever", "", ""), "HTTP status: 599 {unknown status code}",
         "[Version] HTTPステータスエラー: code=599 {unknown status code}\n"},
        {reply("200 OK", "Content-Type: text/xml; charset=x-no-such\r\n", "<status>a</status>"),
         "unsupported charset: x-no-such", "[Version] レスポンス本文読み込みエラー: unsupported charset: x-no-such\n"},
        // The body breaks off after the header block: a read failure, not a transport one.
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<status>", nullptr, "[Version] レスポンス本文読み込みエラー: "},
        {"garbage\r\n\r\n", nullptr, "[Version] バージョン確認通信エラー (url="},
    };
    for (const auto& c : cases) {
        LoopbackHttp server(c.response);
        // A fresh profile for each case, so a file found below can only come from this case's
        // call.
        Rig r;
        r.use_server(server.base_url());
        testing::internal::CaptureStderr();
        auto [ok, value] = r.call("check_version_status");
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok) << c.log;
        ASSERT_TRUE(value.is_string());
        if (c.error) {
            EXPECT_EQ(value, c.error);
        }
        // Even where the wording is the HTTP client's own and not pinned, the rejection must say
        // something.
        EXPECT_FALSE(value.get<std::string>().empty());
        // A substring search, because two of the expected lines are only beginnings: the client's
        // error text or the address follows them.
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_FALSE(r.saved(".tessel"));
        EXPECT_FALSE(r.saved(".kq7-studio"));
    }
}

// A moved server is followed over http and https, up to ten hops; other schemes and
// longer chains fail.
TEST(VersionCheck, RedirectsAreFollowedOnTheWebOnly) {
    struct Case {
        int hops;
        const char* last_location;  // nullptr: the chain ends at a server with the document
        bool ok;
    } cases[] = {{1, nullptr, true},
                 {10, nullptr, true},
                 {11, nullptr, false},
                 {1, "ftp://127.0.0.1/x", false},
                 {1, "file:///etc/passwd", false}};
    const std::string doc = "<status>moved</status>";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.hops) + (c.last_location ? c.last_location : ""));
        // Each redirect has to name the address of the next server, which is known only once that
        // server runs, so the chain grows from the final target back to the entry.
        std::vector<std::unique_ptr<LoopbackHttp>> chain;  // built from its end
        std::string next;
        if (c.last_location) {
            next = c.last_location;
        } else {
            chain.push_back(std::make_unique<LoopbackHttp>(reply("200 OK", "Content-Type: text/xml\r\n", doc)));
            next = chain.back()->base_url() + "/moved/";
        }
        // With hops = 10 and no last_location this makes eleven servers: the document and ten
        // redirects before it. Ten is still followed; one more hop must fail.
        for (int i = 0; i < c.hops; ++i) {
            // 301 and 302 alternate, starting with 301 next to the target, so the longer chains
            // show that both are followed.
            chain.push_back(std::make_unique<LoopbackHttp>(
                reply(i % 2 ? "302 Found" : "301 Moved Permanently", "Location: " + next + "\r\n", "")));
            next = chain.back()->base_url() + "/hop/";
        }
        Rig r;
        // The server built last is the entry of the chain.
        r.use_server(chain.back()->base_url());
        auto [ok, value] = r.call("check_version_status");
        EXPECT_EQ(ok, c.ok) << value;
        if (c.ok) {
            EXPECT_EQ(value["status"], "moved");
            EXPECT_EQ(r.read_saved(".kq7-studio"), doc);
        } else {
            EXPECT_FALSE(r.saved(".kq7-studio"));
        }
    }
}

// The notice keeps its members in their fixed order.
TEST(VersionCheck, ReplyMembersInTheirOrder) {
    LoopbackHttp server(reply("200 OK", "Content-Type: text/xml\r\n", "<status>s</status>"));
    Rig r;
    r.use_server(server.base_url());
    // Calls the dispatcher directly because Rig::call() returns only the parsed value, and a plain
    // json object sorts its keys. The raw text is what shows the order.
    auto a = kltest::call(r.core, "check_version_status");
    ASSERT_TRUE(a && a->ok);
    EXPECT_EQ(a->text, R"({"status":"s","ad_text":"","ad_url":"","ad_icon":"","ad_enabled":false})");
}

TEST(VersionCheck, ReplyThatIsNoVersionDocumentIsStillSaved) {
    LoopbackHttp server(reply("200 OK", "Content-Type: text/plain\r\n", "maintenance"));
    Rig r;
    // The override ends in a slash here, which must not keep the request from working.
    r.use_server(server.base_url() + "/");
    auto [ok, value] = r.call("check_version_status");
    ASSERT_TRUE(ok) << value;
    // A body without tags is no error: the call succeeds with empty fields and a disabled notice.
    EXPECT_EQ(value, json({{"status", ""}, {"ad_text", ""}, {"ad_url", ""}, {"ad_icon", ""}, {"ad_enabled", false}}));
    EXPECT_EQ(r.read_saved(".tessel"), "maintenance");
    EXPECT_EQ(r.read_saved(".kq7-studio"), "maintenance");
}

TEST(VersionCheck, SaveFailureInOneFolderStillWritesTheOther) {
    TempProfile p;
    // A plain file under the folder's name makes creating the directory fail. The temporary stream
    // closes at the end of this statement, so the file is in place before the save.
    std::ofstream(p.dir() / ".tessel") << "a file where the folder should be";
    testing::internal::CaptureStderr();
    version::save_version_file("chkversion.xml", "<status>x</status>");
    std::string log = testing::internal::GetCapturedStderr();
    // Two log lines are expected for the one folder: creating it fails, and the write is still
    // tried and fails as well.
    EXPECT_NE(log.find("[Version] ディレクトリ作成失敗 (" + (p.dir() / ".tessel").string() + "): "), std::string::npos)
        << log;
    EXPECT_NE(log.find("[Version] ファイル保存失敗 (" + (p.dir() / ".tessel" / "chkversion.xml").string() + "): "),
              std::string::npos)
        << log;
    EXPECT_EQ(TempProfile::read_file(p.settings_dir() / "chkversion.xml"), "<status>x</status>");
}

TEST(VersionCheck, SilentServerEndsAtTheFiveSecondLimit) {
    LoopbackHttp server("", /*silent=*/true);
    Rig r;
    r.use_server(server.base_url());
    auto start = std::chrono::steady_clock::now();
    auto [ok, value] = r.call("check_version_status");
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(ok);
    // The lower bound shows that the time limit ended the call and not a refused connection; it
    // sits half a second under the limit to allow for timer slack. The upper bound is wide so that
    // a busy machine does not fail the test.
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_FALSE(r.saved(".kq7-studio"));
}

TEST(VersionCommands, WebPagesOpenOnlyHttpAndHttps) {
    Rig r;
    EXPECT_EQ(r.call("get_app_version"), std::make_pair(true, json("1.0.0")));
    // The scheme is matched exactly and at the very start, so capital letters or a leading blank
    // are enough to refuse an address.
    struct Case {
        const char* url;
        bool opens;
    } cases[] = {
        {"https://a.example/x", true},   {"http://a.example/x", true},   {"HTTPS://a.example/x", false},
        {"mailto:a@example.com", false}, {"javascript:alert(1)", false}, {"", false},
        {" https://a.example", false},
    };
    for (const auto& c : cases) {
        // The recording is emptied for each case, so the comparison below sees this call alone.
        r.app.opened.clear();
        auto [ok, value] = r.call("open_ad_url", {{"url", c.url}});
        EXPECT_EQ(ok, c.opens) << c.url;
        EXPECT_EQ(value, c.opens ? json(nullptr) : json("Invalid URL scheme")) << c.url;
        // A refused address must never reach the app, besides being answered with an error.
        EXPECT_EQ(r.app.opened, c.opens ? std::vector<std::string>{c.url} : std::vector<std::string>{}) << c.url;
    }
    r.app.opened.clear();
    EXPECT_EQ(r.call("open_update_url"), std::make_pair(true, json(nullptr)));
    EXPECT_EQ(r.call("open_support_url"), std::make_pair(true, json(nullptr)));
    // Fixes both the order and which command opens which page: the update command the software
    // page, the support command the product page.
    EXPECT_EQ(r.app.opened, (std::vector<std::string>{version::software_page_url(), version::product_page_url()}));
    EXPECT_TRUE(r.app.opened[0].ends_with("/software.php#tessel"));
    EXPECT_TRUE(r.app.opened[1].ends_with("/tessel"));
}
