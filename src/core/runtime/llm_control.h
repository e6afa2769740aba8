#pragma once

#include <string>

#include "core/util/result.h"

namespace kl {

// Starting and stopping the local language-model server, as the settings switch, the
// commands and the end of the program need it.
class LlmControl {
  public:
    virtual ~LlmControl() = default;
    // A server this program started is running.
    virtual bool is_running() = 0;
    // The key every request to the server must carry ("" when it asks for none).
    virtual std::string api_key() { return ""; }
    // Starts the server in the background unless it runs; does not wait for the start.
    virtual void start_in_background() = 0;
    // Stops the server and returns once it has stopped.
    virtual void stop() = 0;
    // Stops the server, then starts it again and returns when that start has ended.
    virtual void restart() {
        stop();
        start_in_background();
    }
    // The end of the program: the server (and everything it started) goes, without
    // waiting for it; a start under way ends without leaving one behind.
    virtual void close_at_exit();
};

}  // namespace kl
