#include "core/downloader/http_client.h"

#include <curl/curl.h>

#include <array>
#include <mutex>

#include "core/platform/text.h"

namespace kl::downloader {

const std::string* HttpHead::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? nullptr : &it->second;
}

// Connections, DNS answers and TLS sessions shared by the requests of one client.
struct HttpClient::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
        static_cast<Shared*>(p)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* p) { static_cast<Shared*>(p)->locks[data].unlock(); }
    ~Shared() {
        if (share) curl_share_cleanup(share);
    }
};

namespace {
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Easy {
    CURL* h = curl_easy_init();
    curl_slist* list = nullptr;
    ~Easy() {
        if (list) curl_slist_free_all(list);
        if (h) curl_easy_cleanup(h);
    }
};

// Collects the head of every answer; only the last one's survives.
struct HeadCollector {
    HttpHead head;
    bool block_done = false;
    bool final_seen() const {
        return block_done && head.status >= 200 &&
               !(head.status >= 300 && head.status < 400 && head.header("location"));
    }
    static size_t on_header(char* data, size_t size, size_t n, void* p) {
        auto* self = static_cast<HeadCollector*>(p);
        std::string line(data, size * n);
        if (line.rfind("HTTP/", 0) == 0) {
            self->head = HttpHead{};
            self->block_done = false;
            auto sp = line.find(' ');
            if (sp != std::string::npos) self->head.status = std::strtol(line.c_str() + sp + 1, nullptr, 10);
            return size * n;
        }
        if (line == "\r\n" || line == "\n") {
            self->block_done = true;
            return size * n;
        }
        auto colon = line.find(':');
        if (colon == std::string::npos) return size * n;
        std::string name = platform::ascii_lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        std::size_t lead = value.find_first_not_of(" \t");
        value = lead == std::string::npos ? std::string() : value.substr(lead);
        self->head.headers[name] = value;
        return size * n;
    }
};

std::string curl_reason(CURLcode rc, const char* buf) {
    return *buf ? std::string(buf) : std::string(curl_easy_strerror(rc));
}
}  // namespace

HttpClient::HttpClient(ClientLimits limits) : limits_(limits), shared_(std::make_unique<Shared>()) {}
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(ClientLimits limits) {
    global_init();
    std::shared_ptr<HttpClient> c(new HttpClient(limits));
    c->shared_->share = curl_share_init();
    if (!c->shared_->share) return make_error("curl_share_init failed");
    auto* sh = c->shared_->share;
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, c->shared_.get());
    for (auto d : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
        if (curl_share_setopt(sh, CURLSHOPT_SHARE, d) != CURLSHE_OK) return make_error("curl_share_setopt failed");
    return c;
}

void* HttpClient::configure(void* easy, const std::string& url, bool whole_request_limit) {
    CURL* h = static_cast<CURL*>(easy);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, limits_.max_redirects);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.stall_limit.count()));
    // A ranged request has no overall limit; its stall watch is in get_stream.
    if (whole_request_limit) curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(limits_.request_limit.count()));
    return h;
}

namespace {
size_t discard_body(char*, size_t, size_t, void*) { return 0; }  // ends the transfer at the first body byte
}  // namespace

Result<HttpHead> HttpClient::head(const std::string& url) {
    Easy e;
    if (!e.h) return make_error("curl_easy_init failed");
    configure(e.h, url, true);
    HeadCollector hc;
    char err[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(e.h, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, &HeadCollector::on_header);
    curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &hc);
    CURLcode rc = curl_easy_perform(e.h);
    if (rc != CURLE_OK) return make_error(curl_reason(rc, err));
    return hc.head;
}

Result<HttpHead> HttpClient::get_head(const std::string& url, const std::vector<std::string>& headers) {
    Easy e;
    if (!e.h) return make_error("curl_easy_init failed");
    configure(e.h, url, true);
    HeadCollector hc;
    char err[CURL_ERROR_SIZE] = {0};
    for (const auto& hdr : headers) e.list = curl_slist_append(e.list, hdr.c_str());
    curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.list);
    curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, &HeadCollector::on_header);
    curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &hc);
    curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, &discard_body);
    CURLcode rc = curl_easy_perform(e.h);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && hc.final_seen())) return make_error(curl_reason(rc, err));
    return hc.head;
}

namespace {
struct StreamState {
    const HttpClient::Stream* s = nullptr;
    std::chrono::milliseconds stall_limit{60000};
    HeadCollector hc;
    curl_off_t last_now = -1;
    std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
    bool stalled = false;
    bool head_checked = false;
    std::optional<std::string> refusal;
    bool check_head() {
        if (head_checked) return !refusal;
        head_checked = true;
        if (s->on_head && !refusal) refusal = s->on_head(hc.head);
        return !refusal;
    }
    static size_t on_write(char* data, size_t size, size_t n, void* p) {
        auto* st = static_cast<StreamState*>(p);
        if (!st->check_head()) return 0;
        if (st->s->should_stop)
            if (auto why = st->s->should_stop()) {
                st->refusal = why;
                return 0;
            }
        if (auto why = st->s->on_data(data, size * n)) {
            st->refusal = why;
            return 0;
        }
        return size * n;
    }
    static int on_progress(void* p, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
        auto* st = static_cast<StreamState*>(p);
        if (st->refusal) return 1;
        auto now = std::chrono::steady_clock::now();
        if (dlnow != st->last_now) {
            st->last_now = dlnow;
            st->last_move = now;
        } else if (now - st->last_move >= st->stall_limit) {
            st->stalled = true;
            return 1;
        }
        if (st->s->should_stop)
            if (auto why = st->s->should_stop()) {
                st->refusal = why;
                return 1;
            }
        return 0;
    }
};
}  // namespace

std::optional<StreamError> HttpClient::get_stream(const std::string& url, const Stream& s) {
    Easy e;
    if (!e.h) return StreamError{StreamError::Connect, "curl_easy_init failed"};
    configure(e.h, url, false);
    StreamState st;
    st.s = &s;
    st.stall_limit = limits_.stall_limit;
    char err[CURL_ERROR_SIZE] = {0};
    for (const auto& hdr : s.headers) e.list = curl_slist_append(e.list, hdr.c_str());
    curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.list);
    curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(e.h, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, &HeadCollector::on_header);
    curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &st.hc);
    curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, &StreamState::on_write);
    curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, &StreamState::on_progress);
    curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, &st);
    curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
    CURLcode rc = curl_easy_perform(e.h);
    if (st.refusal) return StreamError{StreamError::Refused, *st.refusal};
    if (st.stalled) {
        auto secs = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits_.stall_limit).count());
        return StreamError{st.hc.final_seen() ? StreamError::Receive : StreamError::Connect,
                           secs + " 秒間データが届きませんでした"};
    }
    if (rc != CURLE_OK) {
        auto kind = st.hc.final_seen() ? StreamError::Receive : StreamError::Connect;
        return StreamError{kind, curl_reason(rc, err)};
    }
    if (!st.check_head()) return StreamError{StreamError::Refused, *st.refusal};  // an answer without body
    return std::nullopt;
}

std::string status_text(long status) {
    static const std::map<long, const char*> phrases = {{200, "OK"},
                                                        {201, "Created"},
                                                        {202, "Accepted"},
                                                        {204, "No Content"},
                                                        {206, "Partial Content"},
                                                        {300, "Multiple Choices"},
                                                        {301, "Moved Permanently"},
                                                        {302, "Found"},
                                                        {303, "See Other"},
                                                        {304, "Not Modified"},
                                                        {307, "Temporary Redirect"},
                                                        {308, "Permanent Redirect"},
                                                        {400, "Bad Request"},
                                                        {401, "Unauthorized"},
                                                        {403, "Forbidden"},
                                                        {404, "Not Found"},
                                                        {405, "Method Not Allowed"},
                                                        {408, "Request Timeout"},
                                                        {410, "Gone"},
                                                        {412, "Precondition Failed"},
                                                        {416, "Range Not Satisfiable"},
                                                        {429, "Too Many Requests"},
                                                        {500, "Internal Server Error"},
                                                        {501, "Not Implemented"},
                                                        {502, "Bad Gateway"},
                                                        {503, "Service Unavailable"},
                                                        {504, "Gateway Timeout"}};
    auto it = phrases.find(status);
    return std::to_string(status) + (it != phrases.end() ? std::string(" ") + it->second : std::string());
}

}  // namespace kl::downloader
