/*
 * Performs the downloader's HEAD, head-only GET and streamed GET requests over one session and
 * turns the way each transfer ended into a Result or a StreamError. Settings common to all come
 * from options(); the size probes add a limit on the whole request, the stream a stall limit
 * instead.
 */
#include "core/downloader/http_client.h"

namespace kl::downloader {

HttpClient::HttpClient(ClientLimits limits) : limits_(limits) {}
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(ClientLimits limits) {
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<HttpClient> c(new HttpClient(limits));
    std::string error;
    if (!c->session_.ready(&error)) return make_error(error);
    return c;
}

net::HttpOptions HttpClient::options(net::HttpOptions::Method method, bool whole_request_limit) const {
    net::HttpOptions o;
    o.method = method;
    o.max_redirects = limits_.max_redirects;
    o.connect_limit = limits_.stall_limit;
    // A ranged request has no overall limit; its stall watch is in get_stream.
    if (whole_request_limit) o.time_limit = limits_.request_limit;
    return o;
}

Result<HttpHead> HttpClient::head(const std::string& url) {
    auto r = session_.perform(url, options(net::HttpOptions::Method::Head, true));
    if (r.end != net::HttpResult::End::Done) return make_error(r.error);
    return r.head;
}

Result<HttpHead> HttpClient::get_head(const std::string& url, const std::vector<std::string>& headers) {
    auto o = options(net::HttpOptions::Method::Get, true);
    o.headers = headers;
    net::HttpHandlers hs;
    hs.on_data = [](const char*, std::size_t) { return false; };  // ends the transfer at the first body byte
    auto r = session_.perform(url, o, hs);
    // Stopped is the expected end when a body arrives, and counts as success once the head is
    // complete. A server that ignores the range header therefore cannot make a probe fetch the
    // whole file.
    if (r.end != net::HttpResult::End::Done && !(r.end == net::HttpResult::End::Stopped && r.head_complete))
        return make_error(r.error);
    return r.head;
}

std::optional<StreamError> HttpClient::get_stream(const std::string& url, const Stream& s) {
    auto o = options(net::HttpOptions::Method::Get, false);
    o.headers = s.headers;
    o.stall_limit = limits_.stall_limit;
    o.buffer_size = 256 * 1024;
    std::optional<std::string> refusal;
    // Turns a callback's optional error text into the session's "go on" flag and keeps the text
    // for after the transfer.
    auto refuse = [&](std::optional<std::string> why) {
        if (why) refusal = std::move(why);
        return !refusal;
    };
    net::HttpHandlers hs;
    if (s.on_head) hs.on_head = [&](const HttpHead& h) { return refuse(s.on_head(h)); };
    if (s.should_stop) hs.keep_going = [&] { return refuse(s.should_stop()); };
    hs.on_data = [&](const char* data, std::size_t n) { return refuse(s.on_data(data, n)); };
    auto r = session_.perform(url, o, hs);
    // Must come before the tests of r.end: a refusal also cuts the transfer short and would
    // otherwise be reported as a network failure.
    if (refusal) return StreamError{StreamError::Refused, *refusal};
    // A failure before the head is complete counts as Connect, a later one as Receive.
    auto kind = r.head_complete ? StreamError::Receive : StreamError::Connect;
    if (r.end == net::HttpResult::End::Stalled) {
        auto secs = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits_.stall_limit).count());
        return StreamError{kind, secs + " 秒間データが届きませんでした"};
    }
    if (r.end != net::HttpResult::End::Done) return StreamError{kind, r.error};
    return std::nullopt;
}

}  // namespace kl::downloader
