#pragma once
// What the two forms of the HTTP client share: reading the answer's head line by line.
#include <string_view>

#include "core/net/http.h"

namespace kl::net::detail {

// Collects the head of every answer; only the last one's survives.
struct HeadReader {
    HttpHead head;
    bool block_done = false;
    // One line of the head, its line break included or not.
    void line(std::string_view text);
    // The block that ended belongs to the final answer: not an interim one (1xx), nor a
    // redirect that the client goes on to follow.
    bool final_seen(bool following_redirects) const;
};

}  // namespace kl::net::detail
