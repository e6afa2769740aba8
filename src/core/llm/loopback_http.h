#pragma once
// HTTP to the local language-model server (loopback only: never through a proxy).
#include <atomic>
#include <chrono>
#include <string>

#include "core/util/result.h"

namespace kl::llm {

struct HttpReply {
    long status = 0;
    std::string status_text;  // "200 OK"
    std::string body;
    // The body could not be read to its end (time limit, broken connection).
    bool body_failed = false;
    std::string body_error;
};

// GET (`json_body` empty) or POST of a JSON body; `limit` covers connecting, the reply and
// its body. An error means no reply head arrived; its text is the client's description.
// Once `abort` is set the exchange ends within a moment (as an error, or a failed body).
// A non-empty `key` goes along as `Authorization: Bearer <key>`.
Result<HttpReply> http_exchange(const std::string& url, const std::string& json_body, std::chrono::milliseconds limit,
                                const std::atomic<bool>* abort = nullptr, const std::string& key = "");

// The server is up but not ready yet (503 "Loading model", type unavailable_error, while
// it loads its model): worth asking again.
bool still_loading(const HttpReply& r);

// "http://127.0.0.1:<port>"
std::string loopback_base(int port);

}  // namespace kl::llm
