/*
 * Launches app.py, keeps its process and job in two file-wide slots, and ends them again. The
 * starter thread works through a StarterConfig: it locates script and interpreter, picks the
 * arguments from the GPU result, launches, stores the handles and then polls the port before the
 * window is shown. The handles are stored before that wait, so a shutdown in the middle of it
 * finds them. Stopping moves them out of the slots under their locks and does the slow work after
 * the locks are released.
 */
#include "core/env/backend.h"

#include <cstdlib>
#include <mutex>
#include <thread>

#include "context/identity.h"
#include "core/env/folders.h"
#include "core/env/memory_check.h"
#include "core/env/python_finder.h"
#include "core/platform/job.h"
#include "core/platform/net.h"
#include "core/platform/socket_table.h"
#include "core/util/log.h"

namespace kl::env {

namespace {
// Fixed numbers app.py receives on every start.
constexpr unsigned kSessionId = 20250101;
constexpr unsigned kCacheId = 1;

// Starts a detached thread; a thread that cannot be created is logged and skipped, and
// the start-up goes on.
template <class F>
void detach(F&& fn) {
    // Only a failure to create the thread is caught here; an exception thrown by `fn` itself would
    // be raised on the new thread, beyond this handler.
    try {
        std::thread(std::forward<F>(fn)).detach();
    } catch (const std::exception& e) {
        log::companion(std::string("WARNING: スレッドを作成できませんでした: ") + e.what());
    }
}
}  // namespace

// Takes the port from the same defaults as the starter, so both look at one port. Building the
// configuration only stores functions; no search or detection runs.
std::string api_server_holder() {
    return platform::port_holder_name(platform::loopback_port_holder(default_starter_config().port));
}

StarterConfig default_starter_config() {
    StarterConfig c;
    c.identifier = identity::kIdentifier;
    c.find_root = [] { return find_app_script(); };
    c.find_python = [](const std::filesystem::path& root) { return find_python(root); };
    c.detect = detect_gpus;
    c.gpu_notice = show_gpu_notice;
    c.memory_check = check_memory;
    return c;
}

// Matches the lower-case text anywhere in the identifier: "com.velmo.app" gives the velmo folder,
// while "com.Velmo.app" gives the other one.
std::string workflows_dir_for(const std::string& identifier) {
    return identifier.find("velmo") != std::string::npos ? "workflows-velmo" : "workflows-farrowin";
}

// Each value is an element of its own, so a path with spaces remains one argument. A supported
// adapter gives 8 elements, otherwise "--cpu" is the ninth.
std::vector<std::string> backend_args(const std::string& script, const std::string& workflows_dir, bool supported) {
    std::vector<std::string> a = {script,       "--no-browser",           "--session-id",    std::to_string(kSessionId),
                                  "--cache-id", std::to_string(kCacheId), "--workflows-dir", workflows_dir};
    if (!supported) a.push_back("--cpu");
    return a;
}

std::string api_port_taken_text(int port) {
    return "ERROR: ポート " + std::to_string(port) + " は別のユーザーのプログラムが使用しています。" +
           "app.py は起動できませんでした（そのサーバーには接続しません）。";
}

// The deadline is tested before each attempt, so a limit of zero fails without connecting. The
// sleep is not shortened at the end: with 30 s and 500 ms there are at most about 60 attempts, and
// the call may overrun by up to one step.
bool api_server_reachable(std::chrono::milliseconds limit, int port, std::chrono::milliseconds step) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (platform::loopback_port_accepts(port)) return true;
        std::this_thread::sleep_for(step);
    }
}

void run_backend_starter(const StarterConfig& cfg, const std::function<void()>& show_window) {
    auto root = cfg.find_root();
    if (!root) {
        log::companion("ERROR: app.py が見つかりませんでした。");
        show_window();
        return;
    }
    std::string interpreter = cfg.find_python(*root);
    std::string script = strip_verbatim_prefix(*root / "app.py");
    log::companion("Python : " + interpreter);
    log::companion("Script : " + script);

    GpuDetection gpus = cfg.detect();
    log::companion("Detected GPUs: " + names_list_text(gpus.names));
    log::companion(std::string("GPU supported: ") + (gpus.supported ? "true" : "false"));
    // Both side threads get copies of what they use, because they may still run after this
    // function and `cfg` are gone.
    if (!gpus.supported) detach([fn = cfg.gpu_notice, g = gpus] { fn(g); });
    detach([fn = cfg.memory_check, id = cfg.identifier] { fn(id); });

    std::string workflows = workflows_dir_for(cfg.identifier);
    log::companion("App identifier: " + cfg.identifier + " -> workflows dir: " + workflows);
    platform::ProcessSpec spec;
    spec.program = interpreter;
    spec.args = backend_args(script, workflows, gpus.supported);
    spec.cwd = root->string();
    if (!gpus.supported) log::companion("Compatible GPU not found. Starting app.py with --cpu");

    // Here the job exists before the launch: its guard starts the process, so nothing
    // app.py starts can slip out between launch and assignment.
    auto job = platform::Job::create();
    // Without a job app.py is still started, just directly; then no job ties its descendants to
    // this program.
    auto child = job ? (*job)->start(spec) : platform::start_process(spec);
    if (!child) {
        log::companion("ERROR: app.py 起動失敗: " + child.error());
        show_window();
        return;
    }
    log::companion("app.py 起動成功 (PID: " + std::to_string((*child)->pid()) + ")");
    if (job) log::companion("app.py を Job Object に登録しました（親終了時に全子孫プロセスを自動終了します）。");
    else log::companion("WARNING: Job Object の作成に失敗しました。");
    hold_backend(job ? std::move(*job) : nullptr, std::move(*child));

    log::companion("APIサーバー起動待機中 (127.0.0.1:" + std::to_string(cfg.port) + ")...");
    // A successful connection does not tell whose server answered, so the port's holder is checked
    // next. A timeout or a foreign server is only logged: app.py stays held and the window still
    // opens.
    if (!api_server_reachable(cfg.wait, cfg.port, cfg.step)) log::companion("WARNING: APIサーバー起動タイムアウト。");
    else if (platform::loopback_port_holder(cfg.port) == platform::PortHolder::Other)
        log::companion(api_port_taken_text(cfg.port));
    else log::companion("APIサーバー起動完了。");
    show_window();
}

namespace {
std::mutex g_job_mu;
std::unique_ptr<platform::Job> g_job;
std::mutex g_child_mu;
std::unique_ptr<platform::Process> g_child;

// Moving out leaves the slot null, so of two callers only one gets the process, and it can kill
// and wait without holding the lock.
std::unique_ptr<platform::Process> take_child() {
    std::lock_guard l(g_child_mu);
    return std::move(g_child);
}

std::unique_ptr<platform::Job> take_job() {
    std::lock_guard l(g_job_mu);
    return std::move(g_job);
}
}  // namespace

// A null job leaves an older stored job in place, whereas a null child empties the child slot.
void hold_backend(std::unique_ptr<platform::Job> job, std::unique_ptr<platform::Process> child) {
    if (job) {
        std::lock_guard l(g_job_mu);
        if (g_job) g_job->close();
        g_job = std::move(job);
    }
    // Declared before the lock, so it is destroyed after it: the old handle is dropped once the
    // mutex is free.
    std::unique_ptr<platform::Process> old;
    std::lock_guard l(g_child_mu);
    old = std::move(g_child);
    g_child = std::move(child);
}

// Tells that a handle is stored, not that the process is still running.
bool backend_held() {
    std::lock_guard l(g_child_mu);
    return g_child != nullptr;
}

// The process is ended and waited for first, then the job is closed, even when the wait ran out.
void stop_backend() {
    if (auto child = take_child()) {
        log::companion("app.py および子プロセスを終了します...");
        child->kill();
        // SIGKILL cannot be refused; the bound only guards against a stuck kernel wait.
        if (child->wait_for(std::chrono::seconds(5))) log::companion("app.py 終了完了。");
        else log::companion("app.py を終了できませんでした。");
    }
    // Closing the job ends everything app.py started.
    if (auto job = take_job()) job->close();
}

void start_backend_starter(std::function<void()> show_window) {
    // Without the starter nothing would ever bring app.py up: that is fatal, unlike the
    // side threads above.
    try {
        // The default configuration is a temporary that lives until the starter returns on its
        // thread. The handler below covers only the creation of that thread.
        std::thread([show = std::move(show_window)] { run_backend_starter(default_starter_config(), show); }).detach();
    } catch (const std::exception& e) {
        log::raw(std::string("failed to spawn thread: ") + e.what());
        std::abort();
    }
}

}  // namespace kl::env
