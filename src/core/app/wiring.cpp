/*
 * Joins the subsystems' command rows into one table and builds the core that runs them, filling in
 * the services handlers use.
 */
#include "core/app/wiring.h"

#include <iterator>

#include "core/downloader/download_commands.h"
#include "core/env/env_commands.h"
#include "core/env/system_load.h"
#include "core/llm/llm_commands.h"
#include "core/settings/settings_commands.h"
#include "core/version/version_check.h"

namespace kl {

dispatch::CommandTable all_commands() {
    dispatch::CommandTable all;
    auto join = [&all](dispatch::CommandTable part) { std::move(part.begin(), part.end(), std::back_inserter(all)); };
    // Each subsystem adds its own line here.
    join(settings::settings_commands());
    join(env::env_commands());
    join(version::version_commands());
    join(downloader::download_commands());
    join(llm::llm_commands());
    return all;
}

// dispatcher_ is given services_ while its pointers are still unset; the body fills them in, so no
// command may be dispatched before the constructor returns.
Core::Core(AppHandle& app, const LlmFactory& make_llm) : dispatcher_(services_, tasks_, all_commands()) {
    app_state_.sampler = make_system_sampler();
    services_.app = &app;
    services_.app_state = &app_state_;
    services_.llm_state = &llm_state_;
    services_.tasks = &tasks_;
    if (make_llm) llm_ = make_llm(&app, &llm_state_);
    // Stays null when no factory was given or it returned nothing.
    services_.llm = llm_.get();
}

// Joining here, before any member is destroyed, keeps state and services alive for running tasks.
Core::~Core() { tasks_.join_all(); }

}  // namespace kl
