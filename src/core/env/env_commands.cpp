#include "core/env/env_commands.h"

#include "core/env/desktop_status.h"
#include "core/env/gpu.h"
#include "core/env/installer.h"
#include "core/env/load_query.h"
#include "core/env/system_load.h"
#include "core/runtime/services.h"

namespace kl::env {

using dispatch::Args;
using dispatch::Err;
using dispatch::Ok;
using dispatch::Reply;
using dispatch::Services;

void register_env_commands(dispatch::Dispatcher& d) {
    d.set_handler("check_comfyui_status", [](const Args&, Services&) -> Reply {
        auto s = check_comfyui_desktop_status();
        if (!s.ok) return Err{s.text};
        return Ok{s.text};
    });
    d.set_handler("check_nvidia_gpu", [](const Args&, Services&) -> Reply { return Ok{detect_gpus().supported}; });
    d.set_handler("get_gpu_name",
                  [](const Args&, Services&) -> Reply { return Ok{choose_gpu_name(detect_gpus().names)}; });
    d.set_handler("get_cpu_usage", [](const Args&, Services& s) -> Reply {
        if (!s.app_state || !s.app_state->sampler) return Err{"state not managed: AppState"};
        std::lock_guard l(s.app_state->mutex);
        s.app_state->sampler->refresh_cpu();
        return Ok{s.app_state->sampler->global_cpu_usage()};
    });
    d.set_handler("get_gpu_usage", [](const Args&, Services&) -> Reply { return Ok{system_gpu_load().get()}; });
    d.set_handler("run_custom_nodes_install_requirements", [](const Args&, Services&) -> Reply {
        auto r = run_custom_nodes_install_requirements(default_installer_hooks());
        if (!r.ok) return Err{r.text};
        return Ok{r.text};
    });
}

}  // namespace kl::env
