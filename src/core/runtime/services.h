#pragma once
#include <memory>
#include <mutex>

#include "core/runtime/app_handle.h"

namespace kl {
class LlmControl;
class SystemSampler;
class TaskRunner;

// Managed state: the CPU sampler behind its lock (only the CPU-load command uses it).
struct AppState {
    std::mutex mutex;
    std::shared_ptr<SystemSampler> sampler;
};

// Managed state of the language-model server: set once a started server passed its health check.
struct LlmState {
    std::mutex mutex;
    bool ready = false;
};

namespace dispatch {
// Everything a command handler can reach, created before the event loop starts.
struct Services {
    AppHandle* app = nullptr;
    AppState* app_state = nullptr;
    LlmState* llm_state = nullptr;
    LlmControl* llm = nullptr;
    // Detached background work that outlives its command (joined when the program ends).
    TaskRunner* tasks = nullptr;
};
}  // namespace dispatch
}  // namespace kl
