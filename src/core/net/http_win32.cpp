// The HTTP client on WinHTTP, synchronous requests. An exchange with a time limit, an abort
// flag or a stop poll runs on a thread of its own that the caller leaves when it is to end;
// the thread then ends at its next step or by its own time-outs. (Closing the request from
// the caller would wake a blocked call on Windows, but not under every emulation, and the
// thread could then use a handle number already given to another request.)
#include "core/platform/win32_internal.h"
// after windows.h
#include <winhttp.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/net/http.h"
#include "core/net/http_internal.h"

namespace kl::net {

namespace {

using platform::win32::narrow;
using platform::win32::widen;

// Short texts for the failures a user meets; others by number.
std::string winhttp_text(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return "Couldn't connect to server";
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return "Connection was reset";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return "Couldn't resolve host name";
        case ERROR_WINHTTP_TIMEOUT:
            return "Timeout was reached";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return "Invalid server response";
        case ERROR_WINHTTP_REDIRECT_FAILED:
            return "Redirect failed";
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            return "Protocol not supported";
        case ERROR_WINHTTP_INVALID_URL:
            return "URL using bad/illegal format or missing URL";
        case ERROR_WINHTTP_SECURE_FAILURE:
            return "TLS connect error";
        case ERROR_WINHTTP_OPERATION_CANCELLED:
            return "Operation cancelled";
        default:
            return "WinHTTP error " + std::to_string(code);
    }
}

struct Closer {
    HINTERNET h = nullptr;
    ~Closer() {
        if (h) ::WinHttpCloseHandle(h);
    }
};

std::wstring query_wide(HINTERNET req, DWORD what) {
    DWORD size = 0;
    ::WinHttpQueryHeaders(req, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
    std::wstring out(size / sizeof(wchar_t), L'\0');
    if (!::WinHttpQueryHeaders(req, what, WINHTTP_HEADER_NAME_BY_INDEX, out.data(), &size, WINHTTP_NO_HEADER_INDEX))
        return {};
    out.resize(size / sizeof(wchar_t));
    return out;
}

// The WinHTTP session; an exchange that its caller left keeps it until it ends.
struct SessionHandle {
    HINTERNET h = nullptr;
    ~SessionHandle() {
        if (h) ::WinHttpCloseHandle(h);
    }
};

// What an exchange shares with its caller. Handlers run under the lock and only while the
// caller has not left, so they never run after perform() has returned.
struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool left = false;
    HttpResult result;
};

}  // namespace

struct HttpSession::Impl {
    std::shared_ptr<SessionHandle> session = std::make_shared<SessionHandle>();
    std::string init_error;
};

namespace {

// One exchange, start to end, on the calling thread.
void exchange(HINTERNET session, const std::string& url, const HttpOptions& o, const HttpHandlers& hs, Shared& sh) {
    HttpResult r;
    auto finish = [&](HttpResult::End end, std::string error) {
        std::lock_guard l(sh.m);
        r.end = end;
        r.error = std::move(error);
        if (!sh.left) {
            r.body = std::move(sh.result.body);
            sh.result = std::move(r);
        }
        sh.done = true;
        sh.cv.notify_all();
    };
    auto failed = [&](DWORD code) {
        if (code == ERROR_WINHTTP_TIMEOUT && o.stall_limit.count() > 0) return finish(HttpResult::End::Stalled, "");
        finish(HttpResult::End::Failed, winhttp_text(code));
    };
    // Runs a handler unless the caller has left; false ends the exchange.
    auto call = [&](auto&& fn) {
        std::lock_guard l(sh.m);
        return !sh.left && fn();
    };

    std::wstring wurl = widen(url);
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof uc;
    uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(wurl.c_str(), 0, 0, &uc)) return failed(::GetLastError());
    bool secure = uc.nScheme == INTERNET_SCHEME_HTTPS;
    if (uc.nScheme != INTERNET_SCHEME_HTTP && !(secure && o.allow_https))
        return finish(HttpResult::End::Failed,
                      "Protocol \"" + narrow(std::wstring_view(uc.lpszScheme, uc.dwSchemeLength)) + "\" not supported");
    std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
    std::wstring path(uc.lpszUrlPath, uc.dwUrlPathLength);
    std::wstring extra(uc.lpszExtraInfo ? uc.lpszExtraInfo : L"", uc.dwExtraInfoLength);
    if (auto hash = extra.find(L'#'); hash != std::wstring::npos) extra.resize(hash);
    if (path.empty()) path = L"/";
    path += extra;

    Closer conn{::WinHttpConnect(session, host.c_str(), uc.nPort, 0)};
    if (!conn.h) return failed(::GetLastError());
    const wchar_t* verb = o.method == HttpOptions::Method::Head   ? L"HEAD"
                          : o.method == HttpOptions::Method::Post ? L"POST"
                                                                  : L"GET";
    Closer request{::WinHttpOpenRequest(conn.h, verb, path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0)};
    HINTERNET req = request.h;
    if (!req) return failed(::GetLastError());

    if (o.max_redirects > 0) {
        DWORD max = static_cast<DWORD>(o.max_redirects);
        ::WinHttpSetOption(req, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &max, sizeof max);
        // http and https both ways, as on Linux.
        DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS;
        ::WinHttpSetOption(req, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    } else {
        DWORD off = WINHTTP_DISABLE_REDIRECTS;
        ::WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    }
    if (o.direct) {
        WINHTTP_PROXY_INFO none{};
        none.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
        ::WinHttpSetOption(req, WINHTTP_OPTION_PROXY, &none, sizeof none);
    }
    // One wait for a reply or a read lasts at most the stall limit, else the whole limit.
    auto ms = [](std::chrono::milliseconds v, int fallback) {
        return v.count() > 0 ? static_cast<int>(v.count()) : fallback;
    };
    int whole = ms(o.time_limit, 0);
    int connect = ms(o.connect_limit, whole ? whole : 60000);
    int receive = ms(o.stall_limit, whole);
    ::WinHttpSetTimeouts(req, connect, connect, receive, receive);
    DWORD response_wait = receive ? static_cast<DWORD>(receive) : INFINITE;
    ::WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_wait, sizeof response_wait);

    std::wstring headers;
    for (const auto& h : o.headers) headers += widen(h) + L"\r\n";
    void* body = o.method == HttpOptions::Method::Post ? const_cast<char*>(o.body.data()) : WINHTTP_NO_REQUEST_DATA;
    DWORD body_size = o.method == HttpOptions::Method::Post ? static_cast<DWORD>(o.body.size()) : 0;
    if (!::WinHttpSendRequest(req, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                              headers.empty() ? 0 : static_cast<DWORD>(-1L), body, body_size, body_size, 0))
        return failed(::GetLastError());
    if (!::WinHttpReceiveResponse(req, nullptr)) return failed(::GetLastError());
    if (!call([] { return true; })) return finish(HttpResult::End::Stopped, "");

    detail::HeadReader reader;
    std::string raw = narrow(query_wide(req, WINHTTP_QUERY_RAW_HEADERS_CRLF));
    for (std::size_t pos = 0; pos < raw.size();) {
        auto nl = raw.find('\n', pos);
        reader.line(std::string_view(raw).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        pos = nl == std::string::npos ? raw.size() : nl + 1;
    }
    reader.block_done = true;
    r.head_complete = reader.final_seen(o.max_redirects > 0);
    r.head = reader.head;
    {
        std::lock_guard l(sh.m);
        sh.result.head_complete = r.head_complete;
        sh.result.head = r.head;
    }
    if (hs.on_head && !call([&] { return hs.on_head(r.head); })) return finish(HttpResult::End::Stopped, "");

    // A body that ends before its announced length is a broken transfer, as on Linux.
    std::uint64_t expected = 0, received = 0;
    const std::string* length = r.head.header("content-length");
    bool sized = length && o.method != HttpOptions::Method::Head && r.head.status != 204 && r.head.status != 304;
    if (sized) expected = std::strtoull(length->c_str(), nullptr, 10);
    std::string buf(o.buffer_size > 0 ? o.buffer_size : 64 * 1024, '\0');
    while (o.method != HttpOptions::Method::Head) {
        DWORD got = 0;
        if (!::WinHttpReadData(req, buf.data(), static_cast<DWORD>(buf.size()), &got)) return failed(::GetLastError());
        if (got == 0) break;
        received += got;
        if (hs.keep_going && !call([&] { return hs.keep_going(); }))
            return finish(HttpResult::End::Stopped, "Callback aborted");
        bool kept = call([&] {
            if (hs.on_data) return hs.on_data(buf.data(), got);
            sh.result.body.append(buf.data(), got);
            return true;
        });
        if (!kept) return finish(HttpResult::End::Stopped, "Failure writing output to destination");
    }
    if (sized && received < expected)
        return finish(HttpResult::End::Failed,
                      "transfer closed with " + std::to_string(expected - received) + " bytes remaining to read");
    finish(HttpResult::End::Done, "");
}

}  // namespace

HttpSession::HttpSession() : impl_(std::make_unique<Impl>()) {
    // The machine's configured proxy, if any; no automatic discovery (which can take half a
    // minute where no discovery server answers).
    impl_->session->h = ::WinHttpOpen(L"korvel-lumeria", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, 0);
    if (!impl_->session->h) impl_->init_error = "WinHttpOpen: " + winhttp_text(::GetLastError());
}

HttpSession::~HttpSession() = default;

bool HttpSession::ready(std::string* error) const {
    if (error) *error = impl_->init_error;
    return impl_->init_error.empty();
}

HttpResult HttpSession::perform(const std::string& url, const HttpOptions& o, const HttpHandlers& hs) {
    if (!ready()) {
        HttpResult r;
        r.end = HttpResult::End::Failed;
        r.error = impl_->init_error;
        return r;
    }
    if (o.time_limit.count() == 0 && !o.abort && !hs.keep_going) {
        Shared sh;
        exchange(impl_->session->h, url, o, hs, sh);
        return std::move(sh.result);
    }
    // The thread owns copies of what it reads after the caller may have left.
    auto sh = std::make_shared<Shared>();
    auto session = impl_->session;
    HttpOptions opts = o;
    opts.abort = nullptr;
    HttpHandlers handlers = hs;
    std::thread([sh, session, url, opts, handlers] { exchange(session->h, url, opts, handlers, *sh); }).detach();

    auto start = std::chrono::steady_clock::now();
    auto polled = start;
    std::unique_lock l(sh->m);
    for (;;) {
        if (sh->cv.wait_for(l, std::chrono::milliseconds(50), [&] { return sh->done; })) return std::move(sh->result);
        auto now = std::chrono::steady_clock::now();
        std::string why;
        if (o.time_limit.count() > 0 && now - start >= o.time_limit)
            why = "Operation timed out after " + std::to_string(o.time_limit.count()) + " milliseconds";
        else if (o.abort && o.abort->load()) why = "Callback aborted";
        else if (hs.keep_going && now - polled >= std::chrono::seconds(1) && !(polled = now, hs.keep_going()))
            why = "Callback aborted";
        if (why.empty()) continue;
        sh->left = true;
        HttpResult r = std::move(sh->result);
        r.end = o.time_limit.count() > 0 && now - start >= o.time_limit ? HttpResult::End::Failed
                                                                        : HttpResult::End::Stopped;
        r.error = why;
        return r;
    }
}

}  // namespace kl::net
