/*
 * Fetches a version document over HTTP, keeps a UTF-8 copy under the profile folder and turns it
 * into a VersionStatus for the page. check_version_status runs the steps in order: request, status
 * check, decoding, saving, parsing. A failure before the save ends the run with an error text and
 * leaves the stored copy alone, while a failed save does not stop the parsing. The command table
 * wraps this check and adds commands that pass addresses to the application's opener.
 */
#include "core/version/version_check.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "context/identity.h"
#include "core/net/http.h"
#include "core/platform/files.h"
#include "core/runtime/services.h"
#include "core/settings/settings.h"
#include "core/util/log.h"
#include "core/version/body_text.h"

#ifndef KL_VERSION_SERVER_DEFAULT
#define KL_VERSION_SERVER_DEFAULT "https://www.korvel.example"
#endif
#ifndef KL_MAKER_SITE
#define KL_MAKER_SITE "https://www.korvel.example"
#endif

namespace kl::version {
namespace fs = std::filesystem;
using namespace kl::dispatch;

namespace {

// An unset or empty variable selects the built-in address. All trailing slashes are dropped
// because version_endpoint adds its own, so a base ending in "//" still gives a single slash
// before tessel.
std::string server_base() {
    const char* v = std::getenv("KL_VERSION_SERVER");
    std::string base = v && *v ? v : KL_VERSION_SERVER_DEFAULT;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

}  // namespace

std::string version_endpoint() { return server_base() + "/tessel/chkversion/"; }
std::string software_page_url() { return std::string(KL_MAKER_SITE) + "/software.php#tessel"; }
std::string product_page_url() { return std::string(KL_MAKER_SITE) + "/tessel"; }
std::string get_app_version() { return identity::kVersion; }

void save_version_file(std::string_view file_name, std::string_view contents) {
    fs::path profile = settings::profile_dir();
    if (profile.empty()) return;
    const fs::path folders[] = {profile / ".tessel", profile / ".kq7-studio"};
    // Trouble with one folder is logged and does not keep the file out of the other. The
    // error_code overload reports a failure here instead of throwing a filesystem_error.
    for (const auto& folder : folders) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) log::version("ディレクトリ作成失敗 (" + folder.string() + "): " + ec.message());
    }
    for (const auto& folder : folders) {
        fs::path path = folder / fs::path(file_name);
        // A new file each time (only the user may read it), renamed over the old one.
        if (auto s = platform::write_file_atomically(path, std::string(contents)); !s)
            log::version("ファイル保存失敗 (" + path.string() + "): " + s.error());
    }
}

std::variant<VersionStatus, std::string> check_version_status() {
    const std::string v = get_app_version();
    const std::string url = version_endpoint() + "?ver=" + v;
    log::version("バージョン確認開始: ver=" + v + ", url=" + url);

    net::HttpOptions o;
    o.time_limit = std::chrono::milliseconds(5000);  // connection, reply and body together
    o.max_redirects = 10;                            // the server may move; never off the web
    auto r = net::http_perform(url, o);
    // Without a complete head there is no status to judge. A transfer that broke off later goes on
    // to the status check, so a 500 reply cut short in its body is reported as an HTTP status, not
    // as a transfer error.
    if (r.end != net::HttpResult::End::Done && !r.head_complete) {
        log::version("バージョン確認通信エラー (url=" + url + "): " + r.error);
        return r.error;
    }
    if (r.head.status < 200 || r.head.status > 299) {
        std::string status = net::status_text(r.head.status);
        log::version("HTTPステータスエラー: code=" + status);
        return "HTTP status: " + status;
    }
    std::optional<std::string> text;
    // Preset for a body that broke off: decoding is then skipped, `text` stays empty and this
    // message is returned.
    std::string error = r.error;
    if (r.end == net::HttpResult::End::Done) {
        const std::string* type = r.head.header("content-type");
        // A missing header leads to an empty label, which decode_body reads as UTF-8.
        text = decode_body(r.body, charset_of(type ? *type : std::string()), error);
    }
    if (!text) {
        log::version("レスポンス本文読み込みエラー: " + error);
        return error;
    }
    log::version("レスポンス取得成功 (サイズ: " + std::to_string(text->size()) + " bytes)");
    // Saved after decoding, so the file is UTF-8 whatever charset was sent, and before parsing, so
    // it is kept even when no known tag is found.
    save_version_file("chkversion.xml", *text);
    // Parsing has no error result: a reply without the expected tags still counts as success, with
    // empty texts.
    return parse_version_xml(*text);
}

CommandTable version_commands() {
    using enum ArgType;
    using enum ExecClass;
    // Opener failures are dropped: the page has nothing to show for them.
    auto opener = [](const char* name, std::string (*url)()) -> Command {
        return {.name = name, .args = {}, .exec = Main, .handler = [url](const Args&, Services& s) -> Reply {
                    if (s.app) s.app->open_url(url());
                    return Ok{nullptr};
                }};
    };
    return {
        {.name = "get_app_version",
         .args = {},
         .exec = Main,
         .handler = [](const Args&, Services&) -> Reply { return Ok{get_app_version()}; }},
        {.name = "check_version_status",
         .args = {},
         .exec = Task,
         .handler = [](const Args&, Services&) -> Reply {
             auto r = check_version_status();
             if (auto* err = std::get_if<std::string>(&r)) return Err{*err};
             // The reply type keeps keys sorted; the page reads the fields by name.
             return Ok{to_json(std::get<VersionStatus>(r))};
         }},
        opener("open_update_url", software_page_url),
        opener("open_support_url", product_page_url),
        {.name = "open_ad_url",
         .args = {{"url", Text}},
         .exec = Main,
         .handler = [](const Args& a, Services& s) -> Reply {
             std::string url = a.text("url");
             // This address comes from the caller, unlike those of the two openers above, so other
             // schemes are turned away before open_url. The comparison is exact and takes
             // lower-case schemes only.
             if (!url.starts_with("http://") && !url.starts_with("https://")) return Err{"Invalid URL scheme"};
             if (s.app) s.app->open_url(url);
             return Ok{nullptr};
         }},
    };
}

}  // namespace kl::version
