/*
 * Turns the lines of an HTTP head into a status and a header map, and gives status codes their
 * standard phrases. The reader is fed one line at a time and keeps state between calls: a status
 * line starts a fresh head, header lines fill it, and an empty line closes the block. Once a block
 * is closed, final_seen tells whether it belongs to the answer the caller gets.
 */
#include "core/net/http.h"

#include <cstdlib>

#include "core/net/http_internal.h"
#include "core/platform/text.h"

namespace kl::net {

// The lookup is exact, so the name must be passed in lower case. The pointer leads into the map
// and is valid only as long as that entry.
const std::string* HttpHead::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? nullptr : &it->second;
}

namespace detail {

void HeadReader::line(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    if (text.starts_with("HTTP/")) {
        // Drops what an interim answer or a redirect left behind, so that headers of different
        // answers never mix.
        head = HttpHead{};
        block_done = false;
        auto sp = text.find(' ');
        if (sp != std::string_view::npos)
            head.status = std::strtol(std::string(text.substr(sp + 1)).c_str(), nullptr, 10);
        return;
    }
    if (text.empty()) {
        block_done = true;
        return;
    }
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view value = text.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // A repeated header keeps only its last value. "Content-Type: text/html" is stored as
    // "content-type" with "text/html".
    head.headers[platform::ascii_lower(std::string(text.substr(0, colon)))] = std::string(value);
}

// A 100 is never final. A 302 with a location is passed over while redirects are followed, but it
// is final without a location or when they are not; a 304 without a location is final too.
bool HeadReader::final_seen(bool following_redirects) const {
    return block_done && head.status >= 200 &&
           !(following_redirects && head.status >= 300 && head.status < 400 && head.header("location"));
}

}  // namespace detail

const char* reason_phrase(long code) {
    static const struct {
        long code;
        const char* phrase;
    } phrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    // The phrases have static storage, so the returned pointer stays valid.
    for (const auto& p : phrases)
        if (p.code == code) return p.phrase;
    return nullptr;
}

std::string status_text(long code) {
    const char* phrase = reason_phrase(code);
    return std::to_string(code) + " " + (phrase ? phrase : "{unknown status code}");
}

HttpResult http_perform(const std::string& url, const HttpOptions& options, const HttpHandlers& handlers) {
    // The session ends with this call, so its connections are not reused by a later one.
    HttpSession session;
    return session.perform(url, options, handlers);
}

}  // namespace kl::net
