#include "core/llm/loopback_http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/version/version_parse.h"

namespace kl::llm {

namespace {

struct Exchange {
    HttpReply reply;
    bool head_done = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<Exchange*>(user)->reply.body.append(data, size * n);
    return size * n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        auto sp = line.find(' ');
        ex->reply.status =
            sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
        ex->head_done = false;
    } else if (line == "\r\n" || line == "\n") {
        // An interim reply (100 Continue) is followed by the real one.
        ex->head_done = ex->reply.status >= 200;
    }
    return size * n;
}

int on_progress(void* abort, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(abort)->load() ? 1 : 0;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string loopback_base(int port) { return "http://127.0.0.1:" + std::to_string(port); }

bool still_loading(const HttpReply& r) {
    if (r.status != 503 || r.body_failed) return false;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.contains("error") || !j["error"].is_object()) return false;
    const auto& e = j["error"];
    return e.value("type", std::string()) == "unavailable_error" ||
           e.value("message", std::string()) == "Loading model";
}

Result<HttpReply> http_exchange(const std::string& url, const std::string& json_body, std::chrono::milliseconds limit,
                                const std::atomic<bool>* abort) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return make_error(curl_easy_strerror(CURLE_FAILED_INIT));
    std::unique_ptr<curl_slist, ListDeleter> headers;
    Exchange ex;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURLcode setup = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
        if (setup == CURLE_OK) setup = curl_easy_setopt(curl.get(), opt, value);
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_NOPROXY, "*");  // the server is on this machine: a proxy must not see prompts
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http");
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, &ex);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, &ex);
    if (abort) {
        set(CURLOPT_XFERINFOFUNCTION, &on_progress);
        set(CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(abort));
        set(CURLOPT_NOPROGRESS, 0L);
    }
    if (!json_body.empty()) {
        headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
        set(CURLOPT_HTTPHEADER, headers.get());
        set(CURLOPT_POSTFIELDS, json_body.c_str());
        set(CURLOPT_POSTFIELDSIZE, static_cast<long>(json_body.size()));
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }
    if (setup != CURLE_OK) return make_error(curl_easy_strerror(setup));
    CURLcode rc = curl_easy_perform(curl.get());
    std::string error = rc == CURLE_OK ? "" : errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    if (rc != CURLE_OK && !ex.head_done) return make_error(error);
    ex.reply.status_text = version::http_status_text(ex.reply.status);
    if (rc != CURLE_OK) {
        ex.reply.body_failed = true;
        ex.reply.body_error = error;
    }
    return std::move(ex.reply);
}

}  // namespace kl::llm
