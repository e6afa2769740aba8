/*
 * Carries the server's output from a file descriptor to standard error and into a log file. The
 * watcher cuts the byte stream into lines, and each one is cleaned, prefixed, printed and sent
 * into a channel; a line that matches a fatal pattern goes to the `fatal` channel as well, without
 * the prefix. The log writer sits at the receiving end of the log channel and runs until that
 * channel yields no more lines.
 */
#include "core/llm/server_log.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/llm/server_args.h"
#include "core/llm/text_cleanup.h"
#include "core/platform/files.h"
#include "core/platform/stream.h"
#include "core/platform/text.h"
#include "core/util/log.h"

namespace kl::llm {

namespace {
constexpr std::string_view kFatalPatterns[] = {
    "vkCreateBuffer: Invalid device", "VUID-vkCreateBuffer-device-parameter",
    "ErrorExtensionNotPresent",       "error loading model",
    "failed to load model",
};

void handle_line(const std::string& raw, LineChannel::Sender& log, LineChannel::Sender& fatal) {
    std::string line = trim_ws(platform::lossy_utf8(raw));
    if (line.empty()) return;
    std::string entry = "[LLM Log] " + line;
    log::raw(entry);
    log.send(std::move(entry));
    if (is_fatal_line(line)) fatal.send(line);
}
}  // namespace

bool is_fatal_line(std::string_view line) {
    for (auto p : kFatalPatterns)
        if (line.find(p) != std::string_view::npos) return true;
    return false;
}

void RunLog::operator()(const std::string& message) {
    log::raw(message);
    tx_.send_later(message);
}

void watch_llama_output(std::shared_ptr<void> owner, int fd, LineChannel::Sender log, LineChannel::Sender fatal) {
    std::string pending;
    char buf[8192];
    for (;;) {
        auto got = platform::read_some(fd, buf, sizeof buf);
        if (!got || *got == 0) break;
        pending.append(buf, *got);
        // Handles each complete line and keeps the rest for the next read: with "a\nb\nc" pending,
        // start goes 0, 2, 4 and "c" stays.
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            handle_line(pending.substr(start, nl + 1 - start), log, fatal);
        pending.erase(0, start);
    }
    // The stream may end without a line feed; its last line still counts.
    if (!pending.empty()) handle_line(pending, log, fatal);
    owner.reset();
}

void llama_log_writer(const std::filesystem::path& path, LineChannel::Receiver rx) {
    // Emptied once, then appended to: a writer of an earlier run that still holds the
    // file cannot leave a gap of zeros in it.
    // Prompts and replies pass through it: only the user may read it.
    std::FILE* f = platform::open_private_log(path, false);
    if (f) {
        std::fclose(f);
        f = platform::open_private_log(path, true);
    }
    if (!f) {
        // Saved first, since the calls below may change errno.
        int e = errno;
        log::raw("[LLM Log Error] Failed to create log file " + debug_quoted(path.string()) + ": " +
                 std::error_code(e, std::generic_category()).message() + " (os error " + std::to_string(e) + ")");
    }
    // Goes on receiving when there is no file, so that the bounded channel keeps draining.
    while (auto line = rx.recv()) {
        if (!f) continue;
        line->push_back('\n');
        if (std::fwrite(line->data(), 1, line->size(), f) == line->size()) std::fflush(f);
    }
    if (f) std::fclose(f);
}

}  // namespace kl::llm
