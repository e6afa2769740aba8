#include "core/app/wiring.h"

#include "core/downloader/download_commands.h"
#include "core/env/env_commands.h"
#include "core/env/system_load.h"
#include "core/llm/llm_commands.h"
#include "core/settings/settings_commands.h"
#include "core/version/version_check.h"

namespace kl {

void register_all_commands(dispatch::Dispatcher& d) {
    settings::register_settings_commands(d);
    env::register_env_commands(d);
    version::register_version_commands(d);
    downloader::register_download_commands(d);
    llm::register_llm_commands(d);
    // Each subsystem adds its own line here.
}

Core::Core(AppHandle& app, const LlmFactory& make_llm) : dispatcher_(services_, tasks_) {
    app_state_.sampler = make_system_sampler();
    services_.app = &app;
    services_.app_state = &app_state_;
    services_.llm_state = &llm_state_;
    services_.tasks = &tasks_;
    if (make_llm) llm_ = make_llm(&app, &llm_state_);
    services_.llm = llm_.get();
    register_all_commands(dispatcher_);
}

Core::~Core() { tasks_.join_all(); }

}  // namespace kl
