/*
 * Writes log lines to standard error: line() builds the tagged text, and raw() adds the line feed,
 * then writes and flushes under one lock.
 */
#include "core/util/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace kl::log {
namespace {
std::mutex g_mutex;
}

void raw(std::string_view text) {
    std::string s(text);
    s.push_back('\n');
    std::lock_guard lock(g_mutex);
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

void line(std::string_view tag, std::string_view text) {
    std::string s;
    s.reserve(tag.size() + text.size() + 3);
    s.append("[").append(tag).append("] ").append(text);
    raw(s);
}
}  // namespace kl::log
