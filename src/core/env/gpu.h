#pragma once
// Graphics adapters: detection, the supported rule, the shown name and the notice.
#include <string>
#include <vector>

namespace kl::env {

struct GpuDetection {
    std::vector<std::string> names;
    bool supported = false;
};

// Supported as soon as one adapter is neither a basic nor a remote display adapter.
GpuDetection gpus_from_names(std::vector<std::string> names);
GpuDetection detect_gpus();  // the system's adapters (platform/sysinfo)

// The name the status bar shows ("" with no adapter).
std::string choose_gpu_name(const std::vector<std::string>& names);

// ["a", "b"] with JSON escapes, for the start-up log line.
std::string names_list_text(const std::vector<std::string>& names);

extern const char* const kGpuNoticeTitle;
std::string gpu_notice_text(const std::vector<std::string>& names);
// Shows the notice box; returns when it is closed.
void show_gpu_notice(GpuDetection detection);

}  // namespace kl::env
