#pragma once
// The downloader's use of the core's HTTP client: http and https only (redirects too), at
// most 10 redirects, one connection cache shared by every request of a download.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/net/http.h"
#include "core/util/result.h"

namespace kl::downloader {

struct ClientLimits {
    // Whole-request limit of the size probes.
    std::chrono::seconds request_limit{60};
    // Connecting, and a body that brings no byte for this long, fail a ranged request;
    // a long transfer that keeps moving is never cut.
    std::chrono::milliseconds stall_limit{60000};
    long max_redirects = 10;
};

using net::HttpHead;
using net::status_text;

struct StreamError {
    enum Kind { Connect, Receive, Refused } kind;  // Refused: a callback said no
    std::string text;
};

class HttpClient {
  public:
    static Result<std::shared_ptr<HttpClient>> create(ClientLimits limits = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // HEAD request.
    Result<HttpHead> head(const std::string& url);
    // GET with extra headers whose body is never read: the answer's head only.
    Result<HttpHead> get_head(const std::string& url, const std::vector<std::string>& headers);

    struct Stream {
        std::vector<std::string> headers;  // "Name: value"
        // Sees the final answer's head before any byte of its body; an error text refuses it.
        std::function<std::optional<std::string>(const HttpHead&)> on_head;
        // Each body chunk as it arrives; an error text ends the transfer with it.
        std::function<std::optional<std::string>(const char*, std::size_t)> on_data;
        // Polled about once a second and at every chunk; true ends the transfer.
        std::function<std::optional<std::string>()> should_stop;
    };
    // A streamed GET. Nothing on success.
    std::optional<StreamError> get_stream(const std::string& url, const Stream& s);

  private:
    explicit HttpClient(ClientLimits limits);
    net::HttpOptions options(net::HttpOptions::Method method, bool whole_request_limit) const;
    ClientLimits limits_;
    net::HttpSession session_;
};

}  // namespace kl::downloader
