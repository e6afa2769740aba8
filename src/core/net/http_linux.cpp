// The HTTP client on libcurl.
#include <curl/curl.h>

#include <array>
#include <mutex>

#include "core/net/http.h"
#include "core/net/http_internal.h"

namespace kl::net {

// Connections, DNS answers and TLS sessions shared by the requests of one session.
struct HttpSession::Impl {
    CURLSH* share = nullptr;
    std::string init_error;
    // One mutex for each kind of shared data, indexed by the value libcurl passes to the
    // callbacks; libcurl leaves the locking of a share to its user.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
        static_cast<Impl*>(p)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* p) { static_cast<Impl*>(p)->locks[data].unlock(); }
    // The cleanup runs in the destructor's body, while the mutexes still exist, because libcurl
    // may call the lock functions during it.
    ~Impl() {
        if (share) curl_share_cleanup(share);
    }
};

namespace {

// Frees the handle and the header list on every way out of perform(). libcurl does not copy the
// list, so it has to live until the transfer is over.
struct Easy {
    CURL* h = curl_easy_init();
    curl_slist* list = nullptr;
    ~Easy() {
        if (list) curl_slist_free_all(list);
        if (h) curl_easy_cleanup(h);
    }
};

// The state of one request, handed to the libcurl callbacks as their user pointer. The callbacks
// cannot return a reason, so they leave it in `stopped` or `stalled`, which perform() reads
// afterwards.
struct Exchange {
    const HttpOptions* o = nullptr;
    const HttpHandlers* hs = nullptr;
    detail::HeadReader reader;
    std::string body;
    // -1 differs from any real count, so the first progress call always starts the stall clock
    // anew.
    curl_off_t last_now = -1;
    std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
    bool stalled = false;
    bool stopped = false;
    bool head_checked = false;

    // The head is shown once, before the first byte of the body.
    bool check_head() {
        // on_head is asked once; later calls only report whether the exchange has been stopped
        // since.
        if (head_checked) return !stopped;
        head_checked = true;
        if (hs->on_head && !stopped && !hs->on_head(reader.head)) stopped = true;
        return !stopped;
    }
    bool poll_stop() {
        // Once set, `stopped` is never cleared. keep_going is not asked when the abort flag is
        // already set.
        if ((o->abort && o->abort->load()) || (hs->keep_going && !hs->keep_going())) stopped = true;
        return stopped;
    }
    static size_t on_header(char* data, size_t size, size_t n, void* p) {
        static_cast<Exchange*>(p)->reader.line(std::string_view(data, size * n));
        return size * n;
    }
    static size_t on_write(char* data, size_t size, size_t n, void* p) {
        auto* ex = static_cast<Exchange*>(p);
        // Returning less than the chunk's size makes libcurl end the transfer with a write error.
        if (!ex->check_head() || ex->poll_stop()) return 0;
        if (!ex->hs->on_data) {
            ex->body.append(data, size * n);
            return size * n;
        }
        if (!ex->hs->on_data(data, size * n)) {
            ex->stopped = true;
            return 0;
        }
        return size * n;
    }
    static int on_progress(void* p, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
        auto* ex = static_cast<Exchange*>(p);
        if (ex->stopped) return 1;
        if (ex->o->stall_limit.count() > 0) {
            auto now = std::chrono::steady_clock::now();
            // Any change of the byte count restarts the clock. With a limit of 30 s, a count that
            // stays at 5000 for 30 s ends the transfer; waiting for the first byte counts too, as
            // the count then stays at 0.
            if (dlnow != ex->last_now) {
                ex->last_now = dlnow;
                ex->last_move = now;
            } else if (now - ex->last_move >= ex->o->stall_limit) {
                ex->stalled = true;
                return 1;
            }
        }
        return ex->poll_stop() ? 1 : 0;
    }
};

std::string curl_reason(CURLcode rc, const char* buf) {
    // libcurl does not fill the buffer for every error; the general text for the code stands in
    // then.
    return *buf ? std::string(buf) : std::string(curl_easy_strerror(rc));
}

}  // namespace

HttpSession::HttpSession() : impl_(std::make_unique<Impl>()) {
    static std::once_flag once;
    // The global set-up has to come before other libcurl calls and runs once per process, even
    // when several threads create sessions.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto& s = *impl_;
    s.share = curl_share_init();
    if (!s.share) {
        s.init_error = "curl_share_init failed";
        return;
    }
    curl_share_setopt(s.share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(s.share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    // Points to the heap object that holds the mutexes; the callbacks cast it back to Impl.
    curl_share_setopt(s.share, CURLSHOPT_USERDATA, impl_.get());
    for (auto d : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
        if (curl_share_setopt(s.share, CURLSHOPT_SHARE, d) != CURLSHE_OK) s.init_error = "curl_share_setopt failed";
}

HttpSession::~HttpSession() = default;

bool HttpSession::ready(std::string* error) const {
    if (error) *error = impl_->init_error;
    return impl_->init_error.empty();
}

HttpResult HttpSession::perform(const std::string& url, const HttpOptions& o, const HttpHandlers& hs) {
    HttpResult r;
    if (!ready(&r.error)) {
        r.end = HttpResult::End::Failed;
        return r;
    }
    Easy e;
    char err[CURL_ERROR_SIZE] = {0};
    CURLcode setup = e.h ? CURLE_OK : CURLE_FAILED_INIT;
    auto set = [&](CURLoption opt, auto value) {
        // The first failure is kept and later options are skipped, so one check before the
        // transfer covers them all. A missing handle counts as such a failure and is never
        // touched.
        if (setup == CURLE_OK) setup = curl_easy_setopt(e.h, opt, value);
    };
    Exchange ex;
    ex.o = &o;
    ex.hs = &hs;
    // The same list limits redirects, so a plain http request cannot be led to https when that is
    // not allowed.
    const char* protocols = o.allow_https ? "http,https" : "http";
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, protocols);
    if (o.max_redirects > 0) {
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
        set(CURLOPT_MAXREDIRS, o.max_redirects);
    }
    // The asterisk matches every host, which also overrules proxies set in the environment.
    if (o.direct) set(CURLOPT_NOPROXY, "*");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SHARE, impl_->share);
    if (o.connect_limit.count() > 0) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_limit.count()));
    if (o.time_limit.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(o.time_limit.count()));
    if (o.buffer_size > 0) set(CURLOPT_BUFFERSIZE, static_cast<long>(o.buffer_size));
    set(CURLOPT_ERRORBUFFER, err);
    for (const auto& h : o.headers) e.list = curl_slist_append(e.list, h.c_str());
    if (e.list) set(CURLOPT_HTTPHEADER, e.list);
    switch (o.method) {
        case HttpOptions::Method::Head:
            set(CURLOPT_NOBODY, 1L);
            break;
        // libcurl reads the body from the caller's string without copying it. The explicit size
        // lets it contain zero bytes.
        case HttpOptions::Method::Post:
            set(CURLOPT_POSTFIELDS, o.body.c_str());
            set(CURLOPT_POSTFIELDSIZE, static_cast<long>(o.body.size()));
            break;
        case HttpOptions::Method::Get:
            set(CURLOPT_HTTPGET, 1L);
            break;
    }
    set(CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    set(CURLOPT_HEADERDATA, &ex);
    set(CURLOPT_WRITEFUNCTION, &Exchange::on_write);
    set(CURLOPT_WRITEDATA, &ex);
    // libcurl leaves the progress callback off by default; it is switched on only when there is
    // something to watch.
    if (o.stall_limit.count() > 0 || o.abort || hs.keep_going) {
        set(CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
        set(CURLOPT_XFERINFODATA, &ex);
        set(CURLOPT_NOPROGRESS, 0L);
    }
    if (setup != CURLE_OK) {
        r.end = HttpResult::End::Failed;
        r.error = curl_easy_strerror(setup);
        return r;
    }
    CURLcode rc = curl_easy_perform(e.h);
    // An answer without a body shows its head at the end.
    bool refused_at_end = rc == CURLE_OK && !ex.stopped && !ex.stalled && !ex.check_head();
    // Has to come before the head is moved out below. If the redirect limit is exceeded, the last
    // head is still a redirect with a location, so head_complete stays false.
    r.head_complete = ex.reader.final_seen(o.max_redirects > 0);
    r.head = std::move(ex.reader.head);
    r.body = std::move(ex.body);
    // The flags are looked at before rc, because an exchange ended by a callback also returns an
    // error code: when on_data returns false, libcurl reports a write error, but the result is
    // Stopped. A refusal at the end comes with CURLE_OK and therefore has no error text.
    if (refused_at_end) {
        r.end = HttpResult::End::Stopped;
    } else if (ex.stopped) {
        r.end = HttpResult::End::Stopped;
        r.error = curl_reason(rc, err);
    } else if (ex.stalled) {
        r.end = HttpResult::End::Stalled;
    } else if (rc != CURLE_OK) {
        r.end = HttpResult::End::Failed;
        r.error = curl_reason(rc, err);
    }
    return r;
}

}  // namespace kl::net
