#pragma once
// The core's one HTTP client: libcurl on Linux, WinHTTP on Windows. The downloader, the
// version check and the language-model calls each set their own options.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kl::net {

// Status and headers of the final answer (after redirects); header names in lower case.
struct HttpHead {
    long status = 0;
    std::map<std::string, std::string> headers;
    const std::string* header(const std::string& lower_name) const;
};

// The standard reason phrase of a status ("Not Found"), nullptr when it has none.
const char* reason_phrase(long status);
// "404 Not Found"; "599 {unknown status code}" for a status without a standard phrase.
std::string status_text(long status);

struct HttpOptions {
    enum class Method { Get, Head, Post } method = Method::Get;
    std::vector<std::string> headers;            // "Name: value"
    std::string body;                            // sent with Post
    bool allow_https = true;                     // false: plain http only
    long max_redirects = 0;                      // 0: a redirect is the answer (to http and https only)
    bool direct = false;                         // never through a proxy
    std::chrono::milliseconds time_limit{0};     // the whole exchange, body included; 0: none
    std::chrono::milliseconds connect_limit{0};  // 0: the client's default
    std::chrono::milliseconds stall_limit{0};    // a body that brings no byte for this long fails; 0: none
    std::size_t buffer_size = 0;                 // 0: the client's default
    const std::atomic<bool>* abort = nullptr;    // once set, the exchange ends within a moment
};

struct HttpHandlers {
    // The final answer's head, before any byte of its body (or at its end when it has none);
    // false ends the exchange.
    std::function<bool(const HttpHead&)> on_head;
    // Each body chunk as it arrives; false ends the exchange. Without it the body is kept
    // in HttpResult::body.
    std::function<bool(const char*, std::size_t)> on_data;
    // Polled about once a second and at every chunk, perhaps from another thread; false
    // ends the exchange.
    std::function<bool()> keep_going;
};

struct HttpResult {
    enum class End {
        Done,     // the whole answer arrived
        Failed,   // the transport failed (`error` says how)
        Stopped,  // a handler or the abort flag ended it
        Stalled,  // no byte for stall_limit
    } end = End::Done;
    bool head_complete = false;  // the final answer's head arrived (`head` holds it)
    HttpHead head;
    std::string body;   // when no on_data handler was given
    std::string error;  // the client's description (Failed, Stopped)
};

// Requests that share connections, name look-ups and TLS sessions (one per download).
// perform() may be called from several threads at once.
class HttpSession {
  public:
    HttpSession();
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;
    // False when the client could not be set up; `error` says why.
    bool ready(std::string* error = nullptr) const;
    HttpResult perform(const std::string& url, const HttpOptions& options, const HttpHandlers& handlers = {});

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// One exchange on a session of its own.
HttpResult http_perform(const std::string& url, const HttpOptions& options, const HttpHandlers& handlers = {});

}  // namespace kl::net
