/*
 * Launches llama-server as a child process on a loopback port and holds it until it is stopped.
 * spawn() finds the model and the build folder, makes a key and calls attempt() for the GPU build,
 * then if needed for the CPU build. attempt() reuses a server that already answers or launches
 * one, and stores it in child_ once a health check passes. stop() and close_at_exit() bump
 * stop_gen_, which a start run compares with the value it read first, so a start under way ends as
 * cancelled and kills what it launched.
 */
#include "core/llm/llama_server.h"

#include <optional>
#include <system_error>
#include <thread>

#include "core/env/folders.h"
#include "core/llm/loopback_http.h"
#include "core/llm/server_args.h"
#include "core/llm/server_log.h"
#include "core/platform/files.h"
#include "core/platform/paths.h"
#include "core/platform/program_kill.h"
#include "core/platform/socket_table.h"
#include "core/platform/sysinfo.h"
#include "core/settings/settings.h"
#include "core/util/log.h"

namespace kl::llm {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
const char* flag(bool b) { return b ? "true" : "false"; }

// A request that fails or runs into the limit counts as unhealthy, and so does a status outside
// 200 to 299, such as 503.
bool healthy(const std::string& url, std::chrono::milliseconds limit) {
    auto r = http_exchange(url, "", limit);
    return r && r->status >= 200 && r->status <= 299;
}

// A server already up answers this run's key: one started by another run (or by hand with
// a key of its own) refuses every request that carries it.
bool takes_key(int port, const std::string& key, std::chrono::milliseconds limit) {
    // Asks for a single token, so a server that accepts the key has little to compute. No reply
    // counts as a refusal just like 401; another status, even 400, counts as accepted.
    auto r = http_exchange(loopback_base(port) + "/v1/chat/completions",
                           R"({"messages":[{"role":"user","content":""}],"max_tokens":1})", limit, nullptr, key);
    return r && r->status != 401;
}

// Another user's program listening on the port is sent nothing, not even a health check.
bool port_taken(int port) { return platform::loopback_port_holder(port) == platform::PortHolder::Other; }

std::string port_taken_line(int port) {
    return "[LLM] ERROR: Port " + std::to_string(port) + " is held by another user's program. Nothing is sent to it.";
}
}  // namespace

// What one start run carries through both attempts. gen is the stop generation read at its start,
// and both builds are given the same key.
struct LlamaServer::Run {
    RunLog log;
    std::uint64_t gen;
    std::string model;  // display form
    fs::path base;
    std::string key;
};

namespace {
// The key reaches the server in a file only we can read, never on its command line, where
// every user sees it. The server reads it at start-up; the file goes once the attempt ends.
class KeyFile {
  public:
    // On failure path_ stays empty and error_ says why, so the caller tests path() before using
    // the file. The random part of the name keeps the files of two runs apart.
    KeyFile(const fs::path& dir, const std::string& key) {
        auto name = platform::random_hex(8);
        if (!name) {
            error_ = name.error();
            return;
        }
        fs::path p = dir / ("llama-server-" + *name + ".key");
        if (auto s = platform::create_private_file(p, key + "\n"); !s) {
            error_ = s.error();
            return;
        }
        path_ = p;
    }
    // path_ is set only after the write succeeded, so nothing but a file made here is removed. The
    // error code keeps a failed removal from throwing out of the destructor.
    ~KeyFile() {
        std::error_code ec;
        if (!path_.empty()) fs::remove(path_, ec);
    }
    KeyFile(const KeyFile&) = delete;
    KeyFile& operator=(const KeyFile&) = delete;
    const fs::path& path() const { return path_; }
    const std::string& error() const { return error_; }

  private:
    fs::path path_;
    std::string error_;
};
}  // namespace

// The constructor is private, so a server is always owned by a shared pointer, which
// shared_from_this() in start_in_background() needs.
std::shared_ptr<LlamaServer> LlamaServer::create(AppHandle* app, LlmState* state, ServerConfig config) {
    return std::shared_ptr<LlamaServer>(new LlamaServer(app, state, std::move(config)));
}

LlamaServer::LlamaServer(AppHandle* app, LlmState* state, ServerConfig config)
    : app_(app), state_(state), cfg_(std::move(config)) {
    // Empty functions get their defaults once, so later code calls them without a test. If the
    // current folder cannot be read, the search gets only the program's path.
    if (!cfg_.base_candidates)
        cfg_.base_candidates = [] {
            std::error_code ec;
            auto cwd = fs::current_path(ec);
            return base_dir_candidates(ec ? std::nullopt : std::optional(cwd), platform::executable_path());
        };
    if (!cfg_.model_candidates) cfg_.model_candidates = env::qwen_model_path;
    if (!cfg_.usable_cpus) cfg_.usable_cpus = platform::usable_cpu_count;
}

// Returns a copy under the lock, since spawn() may replace the key from another thread. The key
// remains even when the run that made it fails.
std::string LlamaServer::api_key() {
    std::lock_guard l(key_mu_);
    return key_;
}

LlamaServer::~LlamaServer() {
    // A background run holds a shared pointer to this object, so none can still be using child_
    // here.
    if (child_) child_->kill();
}

std::string LlamaServer::health_url() const { return loopback_base(cfg_.port) + "/health"; }

// Drops child_ when the process has ended or cannot be queried, so spawn() may then start a new
// one. try_wait() gives an error, or an optional that is empty while the process runs.
bool LlamaServer::is_running() {
    std::lock_guard l(child_mu_);
    if (!child_) return false;
    auto code = child_->try_wait();
    if (!code) {
        log::llm("child.try_wait() エラー: " + code.error());
        child_->kill();  // the handle goes, and with it the process
        child_.reset();
        return false;
    }
    if (!*code) return true;
    // The cast prints a negative exit code in its unsigned form: -1 becomes 4294967295.
    log::llm("llama-server は終了していました (終了コード: " + std::to_string(static_cast<unsigned>(**code)) + ")");
    child_.reset();
    return false;
}

int LlamaServer::server_pid() {
    std::lock_guard l(child_mu_);
    return child_ ? child_->pid() : 0;
}

void LlamaServer::start_in_background() {
    {
        // Counted before the thread exists, so a wait_idle() called right afterwards waits for
        // this run although starting_ is not set yet.
        std::lock_guard l(start_mu_);
        ++runs_;
    }
    std::thread([self = shared_from_this()] {
        self->spawn();
        std::lock_guard l(self->start_mu_);
        --self->runs_;
        self->start_cv_.notify_all();
    }).detach();
}

// starting_ covers a spawn() called directly; runs_ also covers background runs that have not
// reached spawn() yet or are just leaving it.
bool LlamaServer::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock l(start_mu_);
    return start_cv_.wait_for(l, limit, [&] { return !starting_ && runs_ == 0; });
}

// wait_for() returns true when the generation has moved on from gen, false when the time ran out
// undisturbed, hence the negation.
bool LlamaServer::pause(std::uint64_t gen, std::chrono::milliseconds d) {
    std::unique_lock l(start_mu_);
    return !start_cv_.wait_for(l, d, [&] { return stopped_since(gen); });
}

// Names both builds whether or not the files exist. The list is empty when no base folder is
// found, and kill_builds() then does nothing.
std::vector<fs::path> LlamaServer::builds() {
    auto base = find_base_dir(cfg_.base_candidates(), true);
    if (!base) return {};
    return {*base / kGpuFolder / kServerExe, *base / kCpuFolder / kServerExe};
}

void LlamaServer::kill_builds() {
    auto programs = builds();
    if (!programs.empty()) platform::kill_program_instances(programs);
}

// ready is set before the event goes out, so a listener reading the state finds it true. The
// state's lock is released before emit(), so a listener may take it.
void LlamaServer::announce(bool gpu) {
    if (state_) {
        std::lock_guard l(state_->mutex);
        state_->ready = true;
    }
    if (app_) app_->emit("llm-server-ready", gpu);
}

StartOutcome LlamaServer::spawn() {
    // Read before the closed flag: a close after this point shows as a changed generation.
    const std::uint64_t gen = stop_gen_.load();
    if (closed_) return StartOutcome::Cancelled;
    if (is_running()) {
        log::llm("llama-server は既に正常稼働中のため起動処理をスキップします。");
        return StartOutcome::AlreadyRunning;
    }
    {
        std::lock_guard l(start_mu_);
        if (starting_) {
            log::llm("llama-server は現在起動処理中のため重複起動をスキップします。");
            return StartOutcome::Busy;
        }
        starting_ = true;
    }
    // Clears starting_ on every return below and wakes wait_idle(). It is set up only after this
    // run has claimed the flag, so the Busy return above leaves the other run's claim alone.
    struct Clear {
        LlamaServer* s;
        ~Clear() {
            std::lock_guard l(s->start_mu_);
            s->starting_ = false;
            s->start_cv_.notify_all();
        }
    } clear{this};

    auto [tx, rx] = LineChannel::make(kLogChannelCapacity);
    fs::path log_path = cfg_.log_path.empty() ? settings::settings_dir() / "llama_server.log" : cfg_.log_path;
    // Started before the model search, so that a missing model or folder also reaches the log.
    std::thread(llama_log_writer, log_path, std::move(rx)).detach();
    Run run{RunLog(std::move(tx)), gen, {}, {}, {}};

    std::optional<fs::path> model;
    for (const auto& c : cfg_.model_candidates()) {
        if (env::exists_following_links(c)) {
            model = c;
            break;
        }
    }
    if (!model) {
        run.log("[LLM ERROR] Qwen3-4B-Q4_K_M.gguf model file not found in any candidate path.");
        return StartOutcome::NoModel;
    }
    run.model = env::strip_verbatim_prefix(*model);
    run.log("[LLM] Model file found: " + run.model);

    std::vector<fs::path> refused;
    auto base = find_base_dir(cfg_.base_candidates(), false, &refused);
    for (const auto& r : refused) run.log("[LLM] " + refused_text(r));
    if (!base) {
        run.log("[LLM ERROR] Neither bin-vulkan nor bin-x86 directory found.");
        return StartOutcome::NoBaseDir;
    }
    run.base = *base;

    // A fresh key for each run: a server of an earlier run, or anyone who saw its key,
    // gets nothing from this one.
    auto key = platform::random_hex(32);
    if (!key) {
        run.log("[LLM ERROR] No key could be made for llama-server: " + key.error());
        return StartOutcome::Failed;
    }
    run.key = *key;
    {
        // Published before the first attempt, so whoever reacts to the ready event already finds
        // this run's key.
        std::lock_guard l(key_mu_);
        key_ = run.key;
    }

    // PortTaken ends the run here because the CPU build would use the same port.
    switch (attempt(run, true)) {
        case Attempt::Ready:
            return StartOutcome::Started;
        case Attempt::Reused:
            return StartOutcome::Reused;
        case Attempt::Cancelled:
            return StartOutcome::Cancelled;
        case Attempt::PortTaken:
            return StartOutcome::PortTaken;
        case Attempt::NoExecutable:
        case Attempt::LaunchFailed:
            break;  // straight to the CPU build
        case Attempt::Failed:
            run.log("[LLM] Retrying with CPU (bin-x86)...");
            // Only a GPU server that was launched and then killed leads to this pause; a stop
            // during it ends the run.
            if (!pause(run.gen, cfg_.cpu_pause)) return StartOutcome::Cancelled;
            break;
    }
    // No build is left after this one, so a missing executable or a failed launch now becomes the
    // run's outcome.
    switch (attempt(run, false)) {
        case Attempt::Ready:
            return StartOutcome::Started;
        case Attempt::Reused:
            return StartOutcome::Reused;
        case Attempt::Cancelled:
            return StartOutcome::Cancelled;
        case Attempt::PortTaken:
            return StartOutcome::PortTaken;
        case Attempt::NoExecutable:
            return StartOutcome::NoExecutable;
        case Attempt::LaunchFailed:
            return StartOutcome::Failed;
        case Attempt::Failed:
            run.log("[LLM] CPU fallback also failed.");
            return StartOutcome::Failed;
    }
    return StartOutcome::Failed;
}

LlamaServer::Attempt LlamaServer::attempt(Run& run, bool gpu) {
    const std::string folder = gpu ? kGpuFolder : kCpuFolder;
    const fs::path dir = run.base / folder;
    const fs::path exe = dir / kServerExe;
    const bool present = env::exists_following_links(exe);
    if (present && !platform::only_we_can_change(exe)) {
        run.log("[LLM] " + refused_text(exe));
        return Attempt::NoExecutable;  // the CPU build is tried next
    }
    if (!present) {
        if (gpu) {
            run.log(std::string("[LLM] bin-vulkan/") + kServerExe + " not found. Falling back to bin-x86...");
        } else {
            run.log(std::string("[LLM] ERROR: bin-x86/") + kServerExe + " not found at " + exe.string());
        }
        return Attempt::NoExecutable;
    }
    run.log("[LLM] Attempting to start llama-server from [" + folder + "] at " + exe.string());

    // Must come before healthy(), which would send a request to whoever listens.
    if (port_taken(cfg_.port)) {
        run.log(port_taken_line(cfg_.port));
        return Attempt::PortTaken;
    }
    if (healthy(health_url(), cfg_.precheck_limit)) {
        if (takes_key(cfg_.port, run.key, cfg_.precheck_limit)) {
            run.log("[LLM] Port " + std::to_string(cfg_.port) +
                    " is already healthy. Reusing running llama-server instance.");
            // child_ stays empty for a reused server, so is_running() returns false for it and the
            // next spawn() comes through these checks again.
            announce(gpu);
            return Attempt::Reused;
        }
        run.log("[LLM] Port " + std::to_string(cfg_.port) +
                " is healthy, but its llama-server refuses this run's key. Starting our own instead.");
    }
    // The two requests above may take up to 500 ms each by default, time enough for a stop to
    // arrive.
    if (stopped_since(run.gen)) return Attempt::Cancelled;
    // Leftovers of our builds (an earlier run, a crashed program) would hold the port.
    kill_builds();

    auto args = base_server_args(run.model, cfg_.port, cfg_.host, cfg_.usable_cpus(), cfg_.threads);
    platform::ProcessSpec probe;
    probe.program = exe.string();
    probe.args = {"--help"};
    probe.cwd = dir.string();
    // A build's own libraries lie beside it (as DLLs do on Windows).
    probe.env_add = platform::library_folder_env(dir.string());
    // A probe still running at its limit is killed with what it started.
    auto cap = platform::run_capture(probe, cfg_.probe_limit);
    std::optional<std::vector<std::string>> reasoning;
    // Stays empty when the probe failed, hit its limit or its help text yielded no option; the
    // fallback below then applies.
    if (cap && !cap->timed_out) reasoning = reasoning_option(help_text(cap->out, cap->err));
    if (reasoning) {
        std::string text;
        for (const auto& a : *reasoning) text += (text.empty() ? "" : " ") + a;
        run.log("[LLM] Added argument: " + text);
    } else {
        reasoning = {"--reasoning-budget", "0"};
        run.log("[LLM] Fallback added argument: --reasoning-budget 0");
    }
    args.insert(args.end(), reasoning->begin(), reasoning->end());

    // The probe may have used its whole limit, so a stop is looked for once more before the server
    // is launched.
    if (stopped_since(run.gen)) return Attempt::Cancelled;
    // Lives until attempt() returns, so the file is there while the server starts up and goes on
    // every way out, failed launches included.
    KeyFile key_file(cfg_.key_dir.empty() ? settings::settings_dir() : cfg_.key_dir, run.key);
    if (key_file.path().empty()) {
        run.log("[LLM] Failed to spawn llama-server: its key file could not be written: " + key_file.error());
        return Attempt::LaunchFailed;
    }
    args.push_back("--api-key-file");
    args.push_back(key_file.path().string());
    // The model list stays open without the key: it shows this name, not the model's path.
    args.push_back("--alias");
    // A model at models/Qwen3-4B-Q4_K_M.gguf is listed as Qwen3-4B-Q4_K_M.gguf.
    args.push_back(fs::path(run.model).filename().string());
    platform::ProcessSpec spec;
    spec.program = exe.string();
    spec.args = args;
    spec.cwd = dir.string();
    spec.env_add = probe.env_add;
    spec.out = platform::Output::Pipe;
    spec.err = platform::Output::Pipe;
    auto job = platform::Job::create();
    std::shared_ptr<platform::Process> proc;
    bool in_job = false;
    // A job that cannot be made, or cannot start the process, does not fail the attempt: the
    // server is then started without one.
    if (job) {
        auto started = (*job)->start(spec);
        if (started) {
            proc = std::move(*started);
            in_job = true;
        }
    }
    if (!proc) {
        auto started = platform::start_process(spec);
        if (!started) {
            run.log("[LLM] Failed to spawn llama-server: " + started.error());
            return Attempt::LaunchFailed;
        }
        proc = std::move(*started);
    }
    if (in_job) run.log("[LLM] Registered llama-server to Job Object.");
    if (job) {
        std::unique_ptr<platform::Job> old;
        {
            std::lock_guard l(job_mu_);
            old = std::move(job_);
            job_ = std::move(*job);
        }
        if (old) old->close();
    }

    // One slot is enough, as the first fatal line ends the loop. fatal_tx itself stays here until
    // the return, so the channel does not count as closed when both watchers finish; otherwise
    // recv_until() would return at once on each pass.
    auto [fatal_tx, fatal_rx] = LineChannel::make(1);
    std::thread(watch_llama_output, proc, proc->stdout_fd(), run.log.sender(), fatal_tx).detach();
    std::thread(watch_llama_output, proc, proc->stderr_fd(), run.log.sender(), fatal_tx).detach();

    bool passed = false;
    bool cancelled = false;
    const auto deadline = Clock::now() + cfg_.start_deadline;
    // The first health check is due at once, the later ones a tick apart.
    auto next_tick = Clock::now();
    for (;;) {
        if (stopped_since(run.gen)) {
            cancelled = true;
            break;
        }
        auto slice = std::min(next_tick, Clock::now() + 100ms);
        // This wait is also the loop's sleep: at most 100 ms, less when a tick is due sooner, so
        // stops, fatal lines and exits are noticed between health checks.
        if (auto line = fatal_rx.recv_until(slice)) {
            run.log("[LLM ERROR] Detected fatal Vulkan/model load error: " + *line + ". Switching to bin-x86...");
            break;
        }
        if (auto code = proc->exit_code()) {
            run.log("[LLM] Child process exited unexpectedly: exit code: " +
                    std::to_string(static_cast<unsigned>(*code)));
            break;
        }
        if (Clock::now() < next_tick) continue;
        // Counted from the last due time, not from now. The deadline is tested only after a failed
        // check: with quick failures at 0, 2 and so on to 44 s, the 45 s limit takes effect at 46
        // s.
        next_tick += cfg_.tick;
        // Ours could not take the port: another user's server got it first.
        if (port_taken(cfg_.port)) {
            run.log(port_taken_line(cfg_.port));
            break;
        }
        if (healthy(health_url(), cfg_.health_limit)) {
            run.log("[LLM] Health check passed (" + health_url() + " 200 OK). Model loaded successfully.");
            passed = true;
            break;
        }
        if (Clock::now() >= deadline) {
            run.log("[LLM] Server start timeout reached (" + std::to_string(cfg_.start_deadline.count() / 1000) +
                    "s).");
            break;
        }
    }
    // A watcher waiting on the full channel, or sending later, is now refused instead of blocking
    // for good.
    fatal_rx.close();

    if (passed) {
        std::shared_ptr<platform::Process> old;
        {
            // stop() bumps the generation and takes child_ under this same mutex. Either it came
            // first and is seen here, or it comes later and finds the new process in child_.
            std::lock_guard l(child_mu_);
            // A stop that came during the last health request wins: no server is kept.
            if (!stopped_since(run.gen)) {
                old = std::move(child_);
                child_ = proc;
            } else {
                cancelled = true;
            }
        }
        if (old) old->kill();
        if (!cancelled) {
            run.log("[LLM] llama-server started successfully on " + loopback_base(cfg_.port) + " (GPU: " + flag(gpu) +
                    ")");
            announce(gpu);
            return Attempt::Ready;
        }
    }
    if (cancelled) {
        run.log("[LLM] llama-server was stopped while starting; the start ends here.");
        // The process was never stored in child_, so the stop could not reach it there and it has
        // to be ended here.
        proc->kill();
        proc->wait_for(5s);
        return Attempt::Cancelled;
    }
    run.log(std::string("[LLM] llama-server failed to start or timed out (GPU: ") + flag(gpu) + ").");
    proc->kill();
    // Waits for the exit so that the CPU attempt does not find the port still held by this
    // process.
    proc->wait_for(5s);
    return Attempt::Failed;
}

void LlamaServer::stop() {
    log::llm("Stopping llama-server...");
    std::shared_ptr<platform::Process> taken;
    {
        std::lock_guard l(child_mu_);
        ++stop_gen_;
        taken = std::move(child_);
    }
    {
        std::lock_guard l(start_mu_);  // wakes a start run pausing before its CPU attempt
        // Holding start_mu_ keeps the notice from falling between the test and the wait in
        // pause(), where it would be lost.
        start_cv_.notify_all();
    }
    if (taken) {
        // Done without child_mu_, so is_running() is not blocked for up to 5 s.
        taken->kill();
        taken->wait_for(5s);
    }
    // Reaches running builds that child_ does not hold, such as one launched by a start still
    // under way.
    kill_builds();
    log::llm("llama-server stopped.");
}

void LlamaServer::restart() {
    stop();
    // A start that was under way ends at the stop; this one then starts afresh.
    wait_idle(15s);
    spawn();
}

void LlamaServer::close_at_exit() {
    // Set before the generation is bumped, while spawn() reads them the other way round: a run
    // that reads the new generation also sees closed_, and one that read the old generation sees
    // it change.
    closed_ = true;
    std::shared_ptr<platform::Process> taken;
    {
        std::lock_guard l(child_mu_);
        ++stop_gen_;
        taken = std::move(child_);
    }
    {
        std::lock_guard l(start_mu_);
        start_cv_.notify_all();
    }
    if (taken) {
        log::companion("llama-server および子プロセスを終了します...");
        taken->kill();
        log::companion("llama-server 終了完了。");
    }
    // A start under way notices the stop within a moment and drops what it launched.
    wait_idle(3s);
    // Taken only after the wait, since a start under way may still put a new job into job_.
    std::unique_ptr<platform::Job> job;
    {
        std::lock_guard l(job_mu_);
        job = std::move(job_);
    }
    if (job) job->close();
}

}  // namespace kl::llm
