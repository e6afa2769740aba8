/*
 * Passes one dispatcher to each subsystem's registration function in turn, so a command becomes
 * reachable through it only if its subsystem is called here.
 */
#include "core/app/commands.h"

#include "core/downloader/download_commands.h"
#include "core/env/env_commands.h"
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

}  // namespace kl
