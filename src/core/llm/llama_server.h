#pragma once
// The local language-model server (llama-server): started from the GPU build, else the
// CPU build, supervised until healthy, stopped, restarted, and ended with the program.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform/job.h"
#include "core/platform/process.h"
#include "core/runtime/app_handle.h"
#include "core/runtime/llm_control.h"
#include "core/runtime/services.h"

namespace kl::llm {

using namespace std::chrono_literals;

struct ServerConfig {
    std::string host = "127.0.0.1";
    int port = 8089;
    // Folders that may hold bin-vulkan / bin-x86 (empty: the current and the program's folders).
    std::function<std::vector<std::filesystem::path>()> base_candidates;
    // Where the model file may be (empty: the ComfyUI text encoder folder).
    std::function<std::vector<std::filesystem::path>()> model_candidates;
    // llama_server.log (empty: in the settings folder).
    std::filesystem::path log_path;
    std::chrono::milliseconds precheck_limit = 500ms;
    std::chrono::milliseconds tick = 2000ms;
    std::chrono::milliseconds health_limit = 2000ms;
    std::chrono::milliseconds start_deadline = 45000ms;
    std::chrono::milliseconds probe_limit = 1500ms;
    std::chrono::milliseconds cpu_pause = 500ms;
    // At most this many threads, and no more than `usable_cpus` gives (empty: the
    // processors this process may run on).
    int threads = 8;
    std::function<int()> usable_cpus;
    // Folder of the key file handed to the server (empty: the settings folder).
    std::filesystem::path key_dir;
};

enum class StartOutcome {
    AlreadyRunning,  // skipped: the held server runs
    Busy,            // skipped: another start is under way
    NoModel,
    NoBaseDir,
    NoExecutable,
    Reused,     // a healthy server already answered on the port
    PortTaken,  // another user's program listens on the port: nothing sent, nothing started
    Started,    // our server passed its health check
    Failed,     // both builds failed (or the CPU build's launch failed)
    Cancelled,  // the server was stopped while starting
};

class LlamaServer : public LlmControl, public std::enable_shared_from_this<LlamaServer> {
  public:
    // `app` and `state` may be null (no event, no managed state).
    static std::shared_ptr<LlamaServer> create(AppHandle* app, LlmState* state, ServerConfig config = {});
    ~LlamaServer() override;

    bool is_running() override;
    void start_in_background() override;
    void stop() override;
    void restart() override;
    void close_at_exit() override;

    // The key the server of the latest start run asks for ("" before the first run).
    std::string api_key() override;

    // One start run on the calling thread.
    StartOutcome spawn();
    // Pid of the held server, 0 when none.
    int server_pid();
    // Waits until no start run is under way; false when the limit ran out first.
    bool wait_idle(std::chrono::milliseconds limit);
    const ServerConfig& config() const { return cfg_; }

  private:
    LlamaServer(AppHandle* app, LlmState* state, ServerConfig config);
    struct Run;
    enum class Attempt { Ready, Reused, PortTaken, Failed, LaunchFailed, NoExecutable, Cancelled };
    Attempt attempt(Run& run, bool gpu);
    void announce(bool gpu);
    std::vector<std::filesystem::path> builds();
    void kill_builds();
    bool stopped_since(std::uint64_t gen) const { return stop_gen_.load() != gen; }
    // Sleeps unless a stop comes first; false when one came.
    bool pause(std::uint64_t gen, std::chrono::milliseconds d);
    std::string health_url() const;

    AppHandle* app_;
    LlmState* state_;
    ServerConfig cfg_;

    std::mutex child_mu_;
    std::shared_ptr<platform::Process> child_;
    std::mutex job_mu_;
    std::unique_ptr<platform::Job> job_;
    std::mutex key_mu_;
    std::string key_;

    std::mutex start_mu_;  // also guards runs_
    std::condition_variable start_cv_;
    bool starting_ = false;
    int runs_ = 0;  // start runs on their way (background ones included)

    // Bumped by every stop: a start run that sees it change ends without a server.
    std::atomic<std::uint64_t> stop_gen_{0};
    // Set at the end of the program: no start runs after it.
    std::atomic<bool> closed_{false};
};

}  // namespace kl::llm
