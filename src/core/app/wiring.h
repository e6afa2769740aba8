#pragma once
// The one place where what commands run on is put together: the managed state, the
// services a handler may reach, the task runner and the dispatcher with every
// subsystem's commands. The shell holds one for the program's life; tests build theirs
// the same way.
#include <functional>
#include <memory>

#include "core/dispatch/dispatcher.h"
#include "core/runtime/llm_control.h"
#include "core/runtime/services.h"
#include "core/runtime/task_runner.h"

namespace kl {

// Every subsystem's command rows, joined; the dispatcher refuses a name twice or a row
// without its handler.
dispatch::CommandTable all_commands();

class Core {
  public:
    // Makes the language-model server over the core's own state; may be empty (no server).
    using LlmFactory = std::function<std::shared_ptr<LlmControl>(AppHandle*, LlmState*)>;
    // The CPU sampler takes its first readings here, before any command can ask for the load.
    Core(AppHandle& app, const LlmFactory& make_llm);
    // Waits for running tasks: they may still answer through what the core holds.
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    dispatch::Dispatcher& dispatcher() { return dispatcher_; }
    dispatch::Services& services() { return services_; }
    TaskRunner& tasks() { return tasks_; }
    LlmControl* llm() { return llm_.get(); }

  private:
    AppState app_state_;
    LlmState llm_state_;
    std::shared_ptr<LlmControl> llm_;
    dispatch::Services services_;
    TaskRunner tasks_;
    dispatch::Dispatcher dispatcher_;
};

}  // namespace kl
