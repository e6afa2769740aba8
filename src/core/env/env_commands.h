#pragma once
#include "core/dispatch/dispatcher.h"

namespace kl::env {
// check_comfyui_status, check_nvidia_gpu, get_gpu_name, get_cpu_usage, get_gpu_usage,
// run_custom_nodes_install_requirements.
dispatch::CommandTable env_commands();
}  // namespace kl::env
