/*
 * Carries out single HTTP exchanges with the server on this machine and sorts the outcomes for
 * callers that retry. http_exchange keeps a missing reply apart from a broken one, and
 * still_loading picks out the replies worth asking again.
 */
#include "core/llm/loopback_http.h"

#include <nlohmann/json.hpp>

#include "core/net/http.h"

namespace kl::llm {

std::string loopback_base(int port) { return "http://127.0.0.1:" + std::to_string(port); }

bool still_loading(const HttpReply& r) {
    if (r.status != 503 || r.body_failed) return false;
    // With exceptions off, a body that is not JSON becomes a discarded value, which fails the
    // is_object test below.
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.contains("error") || !j["error"].is_object()) return false;
    const auto& e = j["error"];
    return e.value("type", std::string()) == "unavailable_error" ||
           e.value("message", std::string()) == "Loading model";
}

Result<HttpReply> http_exchange(const std::string& url, const std::string& json_body, std::chrono::milliseconds limit,
                                const std::atomic<bool>* abort, const std::string& key) {
    net::HttpOptions o;
    o.allow_https = false;
    o.direct = true;  // the server is on this machine: a proxy must not see prompts
    o.time_limit = limit;
    o.abort = abort;
    if (!json_body.empty()) {
        o.method = net::HttpOptions::Method::Post;
        o.headers = {"Content-Type: application/json"};
        o.body = json_body;
    }
    // Comes after the POST branch, whose assignment to the headers would drop it.
    if (!key.empty()) o.headers.push_back("Authorization: Bearer " + key);
    auto r = net::http_perform(url, o);
    // Once the head is in, a broken body still counts as a reply, so callers must test body_failed
    // before using the body.
    if (r.end != net::HttpResult::End::Done && !r.head_complete) return make_error(r.error);
    HttpReply reply;
    reply.status = r.head.status;
    reply.status_text = net::status_text(r.head.status);
    reply.body = std::move(r.body);
    if (r.end != net::HttpResult::End::Done) {
        reply.body_failed = true;
        reply.body_error = r.error;
    }
    return reply;
}

}  // namespace kl::llm
