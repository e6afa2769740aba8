#pragma once
// System queries, answered as plain figures and names. On Windows they are CIM/PowerShell
// queries (their output is read by powershell_output.h); here they read /proc and /sys.
// The roots are injectable for fixture tests.
#include <cstdint>
#include <string>
#include <vector>

#include "core/util/result.h"

namespace kl::platform {

struct SysRoots {
    std::string proc = "/proc";
    std::string sys = "/sys";
    // pci.ids for device names (first readable wins); empty list: none.
    std::vector<std::string> pci_ids = {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"};
    // NVIDIA's list command, looked up on PATH; empty: not asked.
    std::string nvidia_smi = "nvidia-smi";
};

// ---- processes (Win32_Process: ProcessId, ExecutablePath, CommandLine) ----
struct ProcessRecord {
    int pid = 0;
    // The path the process was started by when it names the /proc/<pid>/exe file (keeps
    // a venv's linked interpreter), else that target; empty when not readable.
    std::string executable;
    std::string command_line;  // arguments joined by blanks; one holding white space is in double quotes
    // False when the process lives in another network namespace, or its namespace cannot
    // be read: its loopback is not ours, so a server it runs cannot be reached at
    // 127.0.0.1 from here.
    bool shares_network = true;
    // False when the process runs as another user: what it runs is not ours to take.
    bool own_user = true;
};
std::vector<ProcessRecord> list_processes(const SysRoots& roots = {});

// ---- video adapters (Win32_VideoController.Name) ----
// One name per /sys/class/drm/cardN (connectors such as card0-HDMI-A-1 are skipped), in
// card order. Firmware framebuffers (simpledrm, efifb, vesafb, ...) are named
// "Basic Display Adapter (<driver>)", the counterpart of Windows' basic display driver.
// Others: vendor name (NVIDIA, AMD, Intel, ...) and the pci.ids device name when found.
// An NVIDIA card without a display device (headless and compute set-ups) has no card
// there: when no card is NVIDIA's, the GPUs NVIDIA's driver reports follow (nvidia_gpu_names).
std::vector<std::string> video_adapter_names(const SysRoots& roots = {});

// The GPUs NVIDIA's driver reports: the Model lines of <proc>/driver/nvidia/gpus/*/information
// (in folder order), else the `nvidia-smi -L` list when roots.nvidia_smi is found on PATH. Names as the
// driver gives them, "NVIDIA" put in front when missing.
std::vector<std::string> nvidia_gpu_names(const SysRoots& roots = {});
// The names in `nvidia-smi -L` output ("GPU 0: NVIDIA GeForce RTX 3060 (UUID: GPU-...)").
std::vector<std::string> parse_nvidia_smi_list(const std::string& text);
// The Model line of a driver information file ("Model: \t\t NVIDIA A100-SXM4-40GB"), "" without one.
std::string parse_nvidia_information(const std::string& text);

// Whether a graphics driver offers rendering to programs (a DRM render node, renderDN,
// under /sys/class/drm). Without one, OpenGL is the CPU's software rasterizer.
bool gpu_rendering_available(const SysRoots& roots = {});

// ---- memory (Win32_OperatingSystem + first Win32_PageFileSetting) ----
// What the memory check reads, in the units the Windows query gives.
struct MemoryStatus {
    std::string now;                                      // local time of the reading, "yyyy-MM-dd HH:mm:ss"
    double p_tot = 0, p_free = 0, v_tot = 0, v_free = 0;  // physical / virtual GB (2^30 bytes), two decimals
    std::uint64_t pf_init = 0, pf_max = 0;                // first page file (swap area): initial / maximum MB
};
Result<MemoryStatus> memory_status(const SysRoots& roots = {});

// The Linux reading behind it.
struct MemoryFigures {
    std::uint64_t total_kib = 0;             // MemTotal
    std::uint64_t free_kib = 0;              // MemAvailable (MemFree when absent)
    std::uint64_t virtual_total_kib = 0;     // MemTotal + SwapTotal
    std::uint64_t virtual_free_kib = 0;      // available + SwapFree
    std::uint64_t pagefile_initial_mib = 0;  // size of the first swap area; 0 when none
    std::uint64_t pagefile_max_mib = 0;      // same (a swap area has one fixed size)
};
Result<MemoryFigures> memory_figures(const SysRoots& roots = {});
// GB rounded to two decimals, as the Windows query rounds them. `now` is the local time text.
MemoryStatus memory_status_from(const MemoryFigures& m, const std::string& now);
std::string local_time_text();  // "yyyy-MM-dd HH:mm:ss"

// ---- processor load ----
// Processors this process may run on (its affinity; on Windows those of its group); at least 1.
int usable_cpu_count();
struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
};
Result<CpuTimes> read_cpu_times(const SysRoots& roots = {});  // first line of /proc/stat
// Percent busy between two readings (0 when no time passed).
float cpu_usage_between(const CpuTimes& before, const CpuTimes& after);

// ---- graphics engine load (Get-Counter on the 3D engines) ----
// Highest gpu_busy_percent of /sys/class/drm/cardN/device (amdgpu and others that
// publish it); otherwise, when `nvidia-smi` is on PATH, its utilization.gpu figures
// (time-limited query). The highest whole percent; 0 when nothing reports one.
std::uint64_t gpu_load_percent(const SysRoots& roots = {}, bool allow_nvidia_smi = true);

}  // namespace kl::platform
