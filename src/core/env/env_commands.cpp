/*
 * Binds the environment commands to the functions that do the work and turns their results into
 * replies. Each entry gives a name, an empty argument list, the execution class and a handler;
 * building the table runs none of them. The handlers capture nothing, and the one piece of state
 * used here, the CPU sampler, comes through Services under its own mutex.
 */
#include "core/env/env_commands.h"

#include "core/env/backend.h"
#include "core/env/desktop_status.h"
#include "core/env/gpu.h"
#include "core/env/installer.h"
#include "core/env/load_query.h"
#include "core/env/system_load.h"
#include "core/platform/socket_table.h"
#include "core/runtime/services.h"

namespace kl::env {

using dispatch::Args;
using dispatch::Err;
using dispatch::Ok;
using dispatch::Reply;
using dispatch::Services;

using enum dispatch::ArgType;
using enum dispatch::ExecClass;

dispatch::CommandTable env_commands() {
    return {
        {.name = "check_comfyui_status",
         .args = {},
         .exec = Main,
         .handler = [](const Args&, Services&) -> Reply {
             auto s = check_comfyui_desktop_status();
             // Err is reserved for an unknown app data folder; "not installed yet" arrives as Ok
             // with its instruction text.
             if (!s.ok) return Err{s.text};
             return Ok{s.text};
         }},
        {.name = "check_nvidia_gpu",
         .args = {},
         .exec = Main,
         .handler = [](const Args&, Services&) -> Reply { return Ok{detect_gpus().supported}; }},
        {.name = "get_gpu_name",
         .args = {},
         .exec = Main,
         .handler = [](const Args&, Services&) -> Reply { return Ok{choose_gpu_name(detect_gpus().names)}; }},
        {.name = "get_api_server_holder",
         .args = {},
         .exec = Task,
         .handler = [](const Args&, Services&) -> Reply { return Ok{api_server_holder()}; }},
        {.name = "get_cpu_usage",
         .args = {},
         .exec = Task,
         .handler = [](const Args&, Services& s) -> Reply {
             // Both pointers are tested before the lock, as the mutex itself lives in the state
             // that may be absent.
             if (!s.app_state || !s.app_state->sampler) return Err{"state not managed: AppState"};
             // Held over refresh and read, so another call cannot refresh the sampler between the
             // two.
             std::lock_guard l(s.app_state->mutex);
             s.app_state->sampler->refresh_cpu();
             return Ok{s.app_state->sampler->global_cpu_usage()};
         }},
        {.name = "get_gpu_usage",
         .args = {},
         .exec = Task,
         .handler = [](const Args&, Services&) -> Reply { return Ok{system_gpu_load().get()}; }},
        {.name = "run_custom_nodes_install_requirements",
         .args = {},
         .exec = Task,
         .handler = [](const Args&, Services&) -> Reply {
             auto r = run_custom_nodes_install_requirements(default_installer_hooks());
             // The installer's text goes to the caller either way; `ok` only decides whether it
             // counts as a failure.
             if (!r.ok) return Err{r.text};
             return Ok{r.text};
         }},
    };
}

}  // namespace kl::env
