#pragma once

#include "core/util/result.h"

namespace kl {

// Starting and stopping the local language-model server. The switch below only
// needs these two; the server's own module provides the real implementation.
class LlmControl {
  public:
    virtual ~LlmControl() = default;
    virtual bool is_running() = 0;
    // Starts the server in the background unless it runs; does not wait for the start.
    virtual void start_in_background() = 0;
    // Stops the server and returns once it has stopped.
    virtual void stop() = 0;
};

// Stores the switch as use_llm, logs, and starts or stops the server. Saves the switch and starts or stops the server; the save's outcome is answered (the
// server follows the switch either way).
Status apply_llm_enabled(LlmControl* llm, bool enabled);

}  // namespace kl
