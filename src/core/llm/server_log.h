#pragma once
// The language-model server's output and the start run's messages: each line goes to
// standard error at once and, through a bounded channel, into llama_server.log.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/llm/channel.h"

namespace kl::llm {

using LineChannel = Channel<std::string>;

inline constexpr std::size_t kLogChannelCapacity = 200;

// True when a server output line shows that the GPU build cannot work or the model
// cannot be loaded.
bool is_fatal_line(std::string_view line);

// The start run's logging: standard error now, the log file soon; never waits.
class RunLog {
  public:
    explicit RunLog(LineChannel::Sender tx) : tx_(std::move(tx)) {}
    void operator()(const std::string& message);
    const LineChannel::Sender& sender() const { return tx_; }

  private:
    LineChannel::Sender tx_;
};

// Reads one output stream of the server to its end (on the calling thread): every
// non-blank line, trimmed, to standard error and the log as "[LLM Log] <line>"; a fatal
// line is also handed to `fatal` (once, after it was logged). Bytes that are not UTF-8
// are shown as U+FFFD and reading goes on. Keeps `owner` alive while reading.
void watch_llama_output(std::shared_ptr<void> owner, int fd, LineChannel::Sender log, LineChannel::Sender fatal);

// Owns llama_server.log for one run (on the calling thread): empties it, then writes each
// line as it arrives until every sender is gone. A file that cannot be opened is
// reported once; its lines are then dropped.
void llama_log_writer(const std::filesystem::path& path, LineChannel::Receiver rx);

}  // namespace kl::llm
