#pragma once
// The downloader's HTTP client: libcurl restricted to http and https (redirects too),
// at most 10 redirects, one connection cache shared by every request of a download.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// Status and headers of the final answer (after redirects); header names in lower case.
struct HttpHead {
    long status = 0;
    std::map<std::string, std::string> headers;
    const std::string* header(const std::string& lower_name) const;
};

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
    struct Shared;
    ClientLimits limits_;
    std::unique_ptr<Shared> shared_;
    void* configure(void* easy, const std::string& url, bool whole_request_limit);
};

// "404 Not Found": the status number and its standard reason phrase.
std::string status_text(long status);

}  // namespace kl::downloader
