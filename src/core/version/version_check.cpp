#include "core/version/version_check.h"

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>

#include "context/identity.h"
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

std::string server_base() {
    const char* v = std::getenv("KL_VERSION_SERVER");
    std::string base = v && *v ? v : KL_VERSION_SERVER_DEFAULT;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

struct Exchange {
    std::string body;
    std::string content_type;
    long status = 0;
    bool headers_done = false;  // the final reply's header block has ended
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<Exchange*>(user)->body.append(data, size * n);
    return size * n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        ex->headers_done = false;  // an interim reply (100 Continue) is followed by the real one
        auto sp = line.find(' ');
        ex->status =
            sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
        ex->content_type.clear();
    } else if (line == "\r\n" || line == "\n") {
        ex->headers_done = ex->status >= 200;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "content-type") {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
            ex->content_type = std::string(value);
        }
    }
    return size * n;
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

std::string version_endpoint() { return server_base() + "/tessel/chkversion/"; }
std::string software_page_url() { return std::string(KL_MAKER_SITE) + "/software.php#tessel"; }
std::string product_page_url() { return std::string(KL_MAKER_SITE) + "/tessel"; }
std::string get_app_version() { return identity::kVersion; }

void save_version_file(std::string_view file_name, std::string_view contents) {
    fs::path profile = settings::profile_dir();
    if (profile.empty()) return;
    const fs::path folders[] = {profile / ".tessel", profile / ".kq7-studio"};
    for (const auto& folder : folders) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) log::version("ディレクトリ作成失敗 (" + folder.string() + "): " + ec.message());
    }
    for (const auto& folder : folders) {
        fs::path path = folder / fs::path(file_name);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (out) out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        if (out) out.close();
        if (!out)
            log::version("ファイル保存失敗 (" + path.string() +
                         "): " + std::error_code(errno, std::generic_category()).message());
    }
}

std::variant<VersionStatus, std::string> check_version_status() {
    const std::string v = get_app_version();
    const std::string url = version_endpoint() + "?ver=" + v;
    log::version("バージョン確認開始: ver=" + v + ", url=" + url);

    init_curl_once();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    Exchange ex;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURLcode setup = curl ? CURLE_OK : CURLE_FAILED_INIT;
    auto set = [&](CURLoption opt, auto value) {
        if (setup == CURLE_OK) setup = curl_easy_setopt(curl.get(), opt, value);
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_TIMEOUT_MS, 5000L);  // connection, reply and body together
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);  // the server may move; never off the web
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, &ex);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, &ex);
    if (setup != CURLE_OK) {
        std::string error = curl_easy_strerror(setup);
        log::version("HTTPクライアント生成失敗: " + error);
        return error;
    }

    CURLcode rc = curl_easy_perform(curl.get());
    std::string error = rc == CURLE_OK ? "" : errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    if (rc != CURLE_OK && !ex.headers_done) {
        log::version("バージョン確認通信エラー (url=" + url + "): " + error);
        return error;
    }
    if (ex.status < 200 || ex.status > 299) {
        std::string status = http_status_text(ex.status);
        log::version("HTTPステータスエラー: code=" + status);
        return "HTTP status: " + status;
    }
    std::optional<std::string> text;
    if (rc == CURLE_OK) text = decode_body(ex.body, charset_of(ex.content_type), error);
    if (!text) {
        log::version("レスポンス本文読み込みエラー: " + error);
        return error;
    }
    log::version("レスポンス取得成功 (サイズ: " + std::to_string(text->size()) + " bytes)");
    save_version_file("chkversion.xml", *text);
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
             if (!url.starts_with("http://") && !url.starts_with("https://")) return Err{"Invalid URL scheme"};
             if (s.app) s.app->open_url(url);
             return Ok{nullptr};
         }},
    };
}

}  // namespace kl::version
