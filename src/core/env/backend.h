#pragma once
// Brings up the application API server app.py, once per process.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/env/gpu.h"
#include "core/platform/job.h"

namespace kl::env {

// Spawns the detached starter thread and returns at once. The thread finds app.py and
// Python (may hold in the first-run dialog), detects the adapters, starts the GPU notice
// (when unsupported) and the memory check on threads of their own, starts app.py inside
// the backend job (held by hold_backend; the shutdown calls stop_backend()),
// waits up to 30 s for 127.0.0.1:8388 (another user's server there is not taken for it)
// and finally, on every path, calls `show_window`
// -- exactly once, on the starter's thread. It should ask the main thread to show the
// main window, and must not need the window's owner: the thread may outlive it.
void start_backend_starter(std::function<void()> show_window);

// What the starter uses; the defaults are the program's. Tests replace them.
struct StarterConfig {
    std::string identifier;  // application identifier (workflows folder, memory threshold)
    int port = 8388;
    std::chrono::seconds wait{30};
    std::chrono::milliseconds step{500};
    std::function<std::optional<std::filesystem::path>()> find_root;  // find_app_script
    std::function<std::string(const std::filesystem::path&)> find_python;
    std::function<GpuDetection()> detect;  // detect_gpus
    // Bodies of the two detached side threads.
    std::function<void(GpuDetection)> gpu_notice;   // show_gpu_notice
    std::function<void(std::string)> memory_check;  // check_memory
};
StarterConfig default_starter_config();

// Who listens on app.py's port now, for the page, which talks to it directly: "ours",
// "other" (another user's program: the page sends it nothing), "none" or "unknown".
std::string api_server_holder();

// "workflows-velmo" when the identifier contains "velmo", else "workflows-farrowin".
std::string workflows_dir_for(const std::string& identifier);
// The app.py arguments after the program: script, --no-browser, --session-id N,
// --cache-id M, --workflows-dir D, and --cpu when no supported adapter was found.
std::vector<std::string> backend_args(const std::string& script, const std::string& workflows_dir, bool supported);

// The thread body, synchronous. `show_window` is called (on this thread) exactly once.
void run_backend_starter(const StarterConfig& config, const std::function<void()>& show_window);

// The line the starter logs when another user's program listens on app.py's port: that
// server is not taken for app.py.
std::string api_port_taken_text(int port);

// True as soon as one TCP connection to 127.0.0.1:port succeeds (closed at once, nothing
// sent); false when `limit` passed without one. Tries every `step`.
bool api_server_reachable(std::chrono::milliseconds limit, int port = 8388,
                          std::chrono::milliseconds step = std::chrono::milliseconds(500));

// ---- the running app.py and the job it was started in, held until the program ends ----
// Each has its own lock, held only for the store or the take; never nested.
// Storing over an older job closes the older one; an older process handle is dropped
// without ending the process. Either may be null (no job: started directly).
void hold_backend(std::unique_ptr<platform::Job> job, std::unique_ptr<platform::Process> child);
bool backend_held();
// The one way app.py ends: kills and waits for it between its two log lines, then closes
// its job, which ends everything it started. With nothing held it does nothing, so a
// second call is harmless.
void stop_backend();

}  // namespace kl::env
