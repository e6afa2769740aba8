// The language-model server's start, fallback, stop, restart and end, against the fake
// llama-server installed as the GPU and CPU builds.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "../support/native/fake_llama.h"
#include "../support/native/other_user.h"
#include "../support/native/temp_tree.h"
#include "core/llm/llama_server.h"
#include "core/llm/loopback_http.h"
#include "core/llm/model_check.h"
#include "core/platform/paths.h"
#include "core/platform/process.h"

using namespace kl::llm;
using namespace std::chrono_literals;
using kltest::FakeLlamaSetup;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The flag picks the build in the fake's install(), exe(), pids() and starts(), and the same value
// comes back as the payload of llm-server-ready: true after a GPU start, false after a CPU start.
constexpr bool GPU = true, CPU = false;

// The server is given pointers to app and state, so it is declared after them: members are
// destroyed in reverse order, and this handle goes before the things it points to.
struct Rig {
    FakeLlamaSetup fake;
    kltest::RecordingApp app;
    kl::LlmState state;
    std::shared_ptr<LlamaServer> server;

    // tune edits the ready-made test settings before the server is created. Creating a Rig
    // launches nothing, so a test installs its builds or spoils files afterwards and then calls
    // spawn() or start_in_background().
    explicit Rig(std::function<void(ServerConfig&)> tune = {}) {
        ServerConfig cfg = kltest::server_config(fake);
        if (tune) tune(cfg);
        server = LlamaServer::create(&app, &state, cfg);
    }
    ~Rig() {
        // Never leave a server behind, whatever the test did.
        server->stop();
        // A start may still be under way on another thread, as after start_in_background(). stop()
        // comes first so that the run gives up, and waiting for it here keeps it from using app
        // and state after they are destroyed.
        server->wait_idle(20s);
        server->close_at_exit();
    }
    // Keeps only the payloads, in the order they were sent, so one comparison checks both how many
    // starts succeeded and which build each one used.
    std::vector<json> ready_events() {
        std::vector<json> out;
        for (auto& [name, payload] : app.events())
            if (name == "llm-server-ready") out.push_back(payload);
        return out;
    }
    // The mutex is needed because a start can run on another thread while the test reads the flag.
    bool ready_flag() {
        std::lock_guard l(state.mutex);
        return state.ready;
    }
    // The position of each text in the log, which must be increasing.
    void expect_in_order(const std::vector<std::string>& texts) {
        // Waiting for the last text alone is enough: the texts must come in order, so once it is
        // there the earlier ones have to be there too.
        fake.log_has(texts.back());  // the file is written a moment after the run logs
        std::string log = fake.log();
        std::size_t at = 0;
        for (const auto& t : texts) {
            auto found = log.find(t, at);
            // A fatal assertion in a helper ends only the helper. The calling test is marked as
            // failed but goes on with its next line.
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << t << "\n--- log ---\n" << log;
            // The next search begins behind the whole match: a text of 5 characters found at 10
            // moves it to 15. A text listed twice must therefore occur twice in the log.
            at = found + t.size();
        }
    }
};

// A killed process does not vanish at once, so this polls for up to 10 seconds and returns false
// if the process is still alive then.
bool gone(int pid) {
    return kltest::wait_until([&] { return !kltest::process_alive(pid); }, 10s);
}

}  // namespace

TEST(LlmServer, GpuBuildReady) {
    Rig r;
    r.fake.install(GPU);
    r.fake.install(CPU);
    EXPECT_EQ(r.server->spawn(), StartOutcome::Started);
    ASSERT_EQ(r.fake.pids(GPU).size(), 1u);
    // The fake notes its own process id when it starts, so equal ids show that the server tracks
    // the process that really runs, not some launcher in between.
    EXPECT_EQ(r.server->server_pid(), r.fake.pids(GPU)[0]);
    EXPECT_TRUE(r.server->is_running());
    EXPECT_EQ(r.ready_events(), std::vector<json>{true});
    EXPECT_TRUE(r.ready_flag());
    // The CPU build is installed and would work, so its empty list shows that it is not touched
    // while the GPU build comes up.
    EXPECT_TRUE(r.fake.starts(CPU).empty());
    auto start = r.fake.starts(GPU)[0];
    auto argv = start["argv"];
    // Twelve fixed arguments (0 to 11), three for reasoning (12 to 14), two for the key file (15
    // and 16) and two for the alias (17 and 18) make 19. The check is fatal because index 16 is
    // read next.
    ASSERT_EQ(argv.size(), 19u);
    // The key file's path is not known beforehand, so it is taken from the arguments and put back
    // into the expected list. Its folder, its mode and its removal are checked separately.
    const std::string key_file = argv[16].get<std::string>();
    EXPECT_EQ(argv, json({"-m", r.fake.model().string(), "--ctx-size", "4096", "--port", std::to_string(r.fake.port()),
                          "--host", "127.0.0.1", "--temp", "0.2", "--threads", "8", "--jinja", "--reasoning-budget",
                          "0", "--api-key-file", key_file, "--alias", "Qwen3-4B-Q4_K_M.gguf"}));
    // The key went in a file only we could read, in the private folder, gone once the server runs.
    EXPECT_EQ(fs::path(key_file).parent_path(), r.fake.tree().path("keys"));
    // These values come from the fake's own record of its start, made while the file still
    // existed. The test itself could not look any more, as the next line shows.
    EXPECT_EQ(start["key_file"], json({{"mode", "0o600"}, {"uid", ::getuid()}}));
    EXPECT_FALSE(fs::exists(key_file));
    r.expect_in_order({"[LLM] Model file found: " + r.fake.model().string(),
                       "[LLM] Attempting to start llama-server from [bin-vulkan] at " + r.fake.exe(GPU).string(),
                       "[LLM] Added argument: --jinja --reasoning-budget 0",
                       "[LLM] Registered llama-server to Job Object.",
                       "[LLM] Health check passed (http://127.0.0.1:" + std::to_string(r.fake.port()) +
                           "/health 200 OK). Model loaded successfully.",
                       "[LLM] llama-server started successfully on http://127.0.0.1:" + std::to_string(r.fake.port()) +
                           " (GPU: true)"});
    // The server's own output reaches the log too.
    EXPECT_TRUE(r.fake.log_has("[LLM Log] main: server is listening on"));
}

// The broken GPU build prints a fatal Vulkan line and stays up: the attempt fails on the
// line, the GPU server is killed, and the CPU build takes over.
TEST(LlmServer, FatalVulkanLineFallsBackToTheCpuBuild) {
    Rig r;
    // This fake neither answers nor ends, so only the reading of its output can fail the attempt
    // before the start deadline.
    r.fake.install(GPU, {{"never_ready", true},
                         {"lines", {{{"stream", "err"}, {"text", "ggml_vulkan: vkCreateBuffer: Invalid device\n"}}}}});
    r.fake.install(CPU);
    EXPECT_EQ(r.server->spawn(), StartOutcome::Started);
    ASSERT_EQ(r.fake.pids(GPU).size(), 1u);
    ASSERT_EQ(r.fake.pids(CPU).size(), 1u);
    EXPECT_TRUE(gone(r.fake.pids(GPU)[0]));
    EXPECT_EQ(r.server->server_pid(), r.fake.pids(CPU)[0]);
    // One event only: the failed GPU attempt must not have announced itself before the CPU build
    // did.
    EXPECT_EQ(r.ready_events(), std::vector<json>{false});
    r.expect_in_order(
        {"[LLM Log] ggml_vulkan: vkCreateBuffer: Invalid device",
         "[LLM ERROR] Detected fatal Vulkan/model load error: ggml_vulkan: vkCreateBuffer: Invalid "
         "device. Switching to bin-x86...",
         "[LLM] llama-server failed to start or timed out (GPU: true).", "[LLM] Retrying with CPU (bin-x86)...",
         "[LLM] Attempting to start llama-server from [bin-x86] at " + r.fake.exe(CPU).string(), "(GPU: false)"});
}

TEST(LlmServer, GpuBuildThatEndsFallsBackToTheCpuBuild) {
    Rig r;
    // Here no fatal line is printed, so the end of the process is what fails the attempt. The exit
    // code 3 must turn up in the log unchanged.
    r.fake.install(GPU, {{"never_ready", true}, {"exit_after_ms", 100}, {"exit_code", 3}});
    r.fake.install(CPU);
    EXPECT_EQ(r.server->spawn(), StartOutcome::Started);
    EXPECT_EQ(r.ready_events(), std::vector<json>{false});
    r.expect_in_order({"[LLM] Child process exited unexpectedly: exit code: 3", "[LLM] Retrying with CPU (bin-x86)...",
                       "(GPU: false)"});
}

TEST(LlmServer, MissingOrUnlaunchableGpuBuildGoesStraightToTheCpuBuild) {
    for (bool unlaunchable : {false, true}) {
        SCOPED_TRACE(unlaunchable ? "not executable" : "missing");
        // A new Rig for each case gives it its own folders and log, so the search for absent text
        // below cannot meet lines of the other case.
        Rig r;
        if (unlaunchable) {
            r.fake.install(GPU);
            // This replaces the whole mode and leaves no execute bit for anyone, so launching
            // fails even when the tests run as root.
            std::filesystem::permissions(r.fake.exe(GPU),
                                         std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        }
        r.fake.install(CPU);
        EXPECT_EQ(r.server->spawn(), StartOutcome::Started);
        EXPECT_EQ(r.ready_events(), std::vector<json>{false});
        if (unlaunchable)
            r.expect_in_order(
                {"[LLM] Failed to spawn llama-server: ", "[LLM] Attempting to start llama-server from [bin-x86]"});
        else
            r.expect_in_order({"[LLM] bin-vulkan/llama-server not found. Falling back to bin-x86...",
                               "[LLM] Attempting to start llama-server from [bin-x86]"});
        // The retry line belongs to a GPU server that was started and then failed. In both cases
        // here none ever ran, so the line must be missing.
        EXPECT_EQ(r.fake.log().find("Retrying with CPU"), std::string::npos);
    }
}

// Neither build comes up: the GPU build ends at once, the CPU build cannot load the model.
TEST(LlmServer, BothBuildsFailingLeavesNoServer) {
    Rig r;
    // No exit code is given, and the log below shows the fake's default of 1.
    r.fake.install(GPU, {{"never_ready", true}, {"exit_after_ms", 0}});
    // The CPU build fails through a fatal output line, the other way to fail, so one run covers
    // both. The log names bin-x86 as the next build even though it is the one failing: the text is
    // the same for either build.
    r.fake.install(CPU,
                   {{"never_ready", true},
                    {"lines", {{{"stream", "err"}, {"text", "llama_model_load: error loading model: bad magic\n"}}}}});
    EXPECT_EQ(r.server->spawn(), StartOutcome::Failed);
    // A process id of 0 means that no server is held.
    EXPECT_EQ(r.server->server_pid(), 0);
    EXPECT_FALSE(r.server->is_running());
    EXPECT_TRUE(r.ready_events().empty());
    EXPECT_FALSE(r.ready_flag());
    for (bool gpu : {GPU, CPU})
        for (int pid : r.fake.pids(gpu)) EXPECT_TRUE(gone(pid));
    r.expect_in_order({"[LLM] Child process exited unexpectedly: exit code: 1",
                       "[LLM] llama-server failed to start or timed out (GPU: true).",
                       "[LLM] Retrying with CPU (bin-x86)...", "[LLM Log] llama_model_load: error loading model",
                       "[LLM ERROR] Detected fatal Vulkan/model load error: llama_model_load: error loading model: bad "
                       "magic. Switching to bin-x86...",
                       "[LLM] llama-server failed to start or timed out (GPU: false).",
                       "[LLM] CPU fallback also failed."});
    // A failed run must also end its busy state, or later starts would be turned away and this
    // wait would run out.
    EXPECT_TRUE(r.server->wait_idle(5s));
}

// A server that never answers is given up at the deadline. An empty model file still
// counts as the model for a start.
TEST(LlmServer, ServerThatNeverAnswersTimesOut) {
    // 1500 ms keeps the test short. The log line checked below gives whole seconds, cut off and
    // not rounded, hence "(1s)".
    Rig r([](ServerConfig& c) { c.start_deadline = 1500ms; });
    // Opening with trunc and closing at once leaves the file in place with zero bytes. The fake's
    // check_model is turned off below to go with it.
    std::ofstream(r.fake.model(), std::ios::trunc).close();
    r.fake.install(GPU, {{"never_ready", true}, {"check_model", false}});
    // The outcome is that of the last attempt: the GPU build timed out, but the CPU build tried
    // after it is not installed, so the result is NoExecutable and not Failed.
    EXPECT_EQ(r.server->spawn(), StartOutcome::NoExecutable);
    for (int pid : r.fake.pids(GPU)) EXPECT_TRUE(gone(pid));
    r.expect_in_order({"[LLM] Model file found: ", "[LLM] Server start timeout reached (1s).",
                       "[LLM] llama-server failed to start or timed out (GPU: true).",
                       "[LLM] Retrying with CPU (bin-x86)...",
                       "[LLM] ERROR: bin-x86/llama-server not found at " + r.fake.exe(CPU).string()});
    EXPECT_EQ(r.server->server_pid(), 0);
}

TEST(LlmServer, MissingModelOrBuildsEndTheRunEarly) {
    {
        Rig r;
        r.fake.install(CPU);
        // The CPU build is in place, so the missing model alone must end the run, before anything
        // is launched.
        std::filesystem::remove(r.fake.model());
        EXPECT_EQ(r.server->spawn(), StartOutcome::NoModel);
        EXPECT_TRUE(r.fake.log_has("[LLM ERROR] Qwen3-4B-Q4_K_M.gguf model file not found in any candidate path."));
        EXPECT_TRUE(r.fake.starts(CPU).empty());
    }
    {
        // Nothing is installed in this Rig, so the base folder holds neither bin-vulkan nor
        // bin-x86 and is no valid base.
        Rig r;
        testing::internal::CaptureStderr();
        EXPECT_EQ(r.server->spawn(), StartOutcome::NoBaseDir);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[LLM ERROR] LLM Base Directory (bin-vulkan/bin-x86) not found in candidates: [\"" +
                           r.fake.base().string() + "\"]"),
                  std::string::npos)
            << err;
        // The two messages go separate ways: the list of candidates was looked for on stderr, this
        // shorter line in the log file.
        EXPECT_TRUE(r.fake.log_has("[LLM ERROR] Neither bin-vulkan nor bin-x86 directory found."));
    }
}

// A healthy server already on the port (here one the test runs itself) is reused:
// nothing is killed or started.
TEST(LlmServer, HealthyPortIsReused) {
    for (bool with_gpu : {true, false}) {
        SCOPED_TRACE(with_gpu ? "with bin-vulkan" : "bin-x86 only");
        Rig r;
        if (with_gpu) r.fake.install(GPU);
        r.fake.install(CPU);
        auto outside = r.fake.tree().dir("outside");
        kl::platform::ProcessSpec spec;
        // The fake is run from its source path, not from an installed copy, so it does not count
        // as one of our builds.
        spec.program = kltest::kFakeLlamaSource;
        // Without a key option this server takes requests whatever key they carry, which is what
        // lets it be reused.
        spec.args = {"--port", std::to_string(r.fake.port())};
        // A working folder of its own keeps it apart from the installed builds, whose start lists
        // must stay empty below.
        spec.cwd = outside.string();
        spec.out = spec.err = kl::platform::Output::Null;
        auto started = kl::platform::start_process(spec);
        ASSERT_TRUE(started) << started.error();
        auto other = std::move(*started);
        std::string health = "http://127.0.0.1:" + std::to_string(r.fake.port()) + "/health";
        // The server must answer before spawn() looks at the port. Otherwise the port would seem
        // free and a server of our own would be started.
        ASSERT_TRUE(kltest::wait_until(
            [&] {
                auto h = http_exchange(health, "", 1s);
                return h && h->status == 200;
            },
            20s));
        EXPECT_EQ(r.server->spawn(), StartOutcome::Reused);
        // Nothing tells which build a reused server is, so the payload follows the installed
        // folders: true if bin-vulkan is there, false if not.
        EXPECT_EQ(r.ready_events().back(), json(with_gpu));
        EXPECT_TRUE(r.fake.starts(GPU).empty());
        EXPECT_TRUE(r.fake.starts(CPU).empty());
        // A reused server is not ours: no process id is held for it, and so the test has to end it
        // itself below.
        EXPECT_EQ(r.server->server_pid(), 0);
        EXPECT_TRUE(kltest::process_alive(other->pid()));
        EXPECT_TRUE(r.fake.log_has("is already healthy. Reusing running llama-server instance."));
        other->kill();
        other->wait();
    }
}

// A healthy server on the port that refuses this run's key (another run's, or one started
// by hand with a key of its own) is not reused: every request would be refused.
TEST(LlmServer, HealthyPortWithAnotherKeyIsNotReused) {
    Rig r;
    r.fake.install(CPU);
    auto outside = r.fake.tree().dir("outside");
    kl::platform::ProcessSpec spec;
    spec.program = kltest::kFakeLlamaSource;
    // The health address answers 200 without a key, as the wait below shows, so health alone
    // cannot tell this server from a usable one. The key has to be tried as well.
    spec.args = {"--port", std::to_string(r.fake.port()), "--api-key", "not-this-runs-key"};
    spec.cwd = outside.string();
    spec.out = spec.err = kl::platform::Output::Null;
    auto started = kl::platform::start_process(spec);
    ASSERT_TRUE(started) << started.error();
    auto other = std::move(*started);
    std::string health = "http://127.0.0.1:" + std::to_string(r.fake.port()) + "/health";
    ASSERT_TRUE(kltest::wait_until(
        [&] {
            auto h = http_exchange(health, "", 1s);
            return h && h->status == 200;
        },
        20s));
    // Only Reused is ruled out. The other server still holds the port, so the test leaves open how
    // our own start ends.
    EXPECT_NE(r.server->spawn(), StartOutcome::Reused);
    EXPECT_TRUE(r.fake.log_has("is healthy, but its llama-server refuses this run's key. Starting our own instead."));
    EXPECT_EQ(r.fake.log().find("Reusing"), std::string::npos);
    other->kill();
    other->wait();
}

TEST(LlmServer, SecondStartDuringARunIsSkipped) {
    Rig r;
    // The fake stays unready until a file named "ready" appears in its folder, which holds the
    // first start open for as long as the test needs.
    r.fake.install(GPU, {{"ready_file", "ready"}});
    // launch::async is needed: a deferred call would not run before get(). The future is declared
    // after r, so if an assertion leaves the test early its destructor waits for the run while r
    // still exists.
    auto first = std::async(std::launch::async, [&] { return r.server->spawn(); });
    ASSERT_TRUE(kltest::wait_until([&] { return !r.fake.starts(GPU).empty(); }, 10s));
    // The capture takes the stderr of the whole process, including what the first start writes
    // meanwhile. The message is therefore searched for and not compared with the full text.
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.server->spawn(), StartOutcome::Busy);
    // The capture is closed before the next one opens, since GoogleTest allows only one at a time.
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[LLM] llama-server は現在起動処理中のため重複起動をスキップします。"), std::string::npos);
    r.fake.tree().write("bin-vulkan/ready", "");
    EXPECT_EQ(first.get(), StartOutcome::Started);
    testing::internal::CaptureStderr();
    // The same call gives another outcome now: Busy while a run is under way, AlreadyRunning once
    // its server is up.
    EXPECT_EQ(r.server->spawn(), StartOutcome::AlreadyRunning);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[LLM] llama-server は既に正常稼働中のため起動処理をスキップします。"), std::string::npos);
    EXPECT_EQ(r.fake.starts(GPU).size(), 1u);
}

// Switching the model off while a start is under way leaves no server: not the one
// being started, and no CPU fallback after it.
TEST(LlmServer, StopDuringAStartLeavesNoServer) {
    Rig r;
    r.fake.install(GPU, {{"never_ready", true}});
    r.fake.install(CPU);
    // This returns while the start goes on, so the wait below is needed to be sure a process
    // exists before stop() is called.
    r.server->start_in_background();
    ASSERT_TRUE(kltest::wait_until([&] { return !r.fake.starts(GPU).empty(); }, 10s));
    r.server->stop();
    EXPECT_TRUE(r.server->wait_idle(10s));
    EXPECT_TRUE(gone(r.fake.pids(GPU)[0]));
    // The CPU build would have come up, so an empty list shows that the fallback was cancelled and
    // did not merely fail.
    EXPECT_TRUE(r.fake.starts(CPU).empty());
    EXPECT_FALSE(r.server->is_running());
    EXPECT_TRUE(r.ready_events().empty());
}

TEST(LlmServer, StopEndsTheServerAndLeftoversOfOurBuilds) {
    Rig r;
    r.fake.install(GPU);
    r.fake.install(CPU, {{"never_ready", true}});
    // The GPU server has to be up before the stray copy is launched, because a start first ends
    // processes that run from our builds' paths and would take the copy with it.
    ASSERT_EQ(r.server->spawn(), StartOutcome::Started);
    int pid = r.server->server_pid();
    // A copy of our CPU build started outside this program's control.
    kl::platform::ProcessSpec spec;
    // Running the installed file itself makes the copy recognisable: the clean-up goes by the path
    // of the program, not by who started it.
    spec.program = r.fake.exe(CPU).string();
    // A free port of its own avoids a clash with the GPU server, which holds the configured one.
    spec.args = {"--port", std::to_string(kltest::free_port())};
    spec.cwd = r.fake.exe(CPU).parent_path().string();
    spec.out = spec.err = kl::platform::Output::Null;
    auto started = kl::platform::start_process(spec);
    ASSERT_TRUE(started) << started.error();
    auto leftover = std::move(*started);
    ASSERT_TRUE(kltest::wait_until([&] { return !r.fake.starts(CPU).empty(); }, 10s));

    testing::internal::CaptureStderr();
    r.server->stop();
    std::string err = testing::internal::GetCapturedStderr();
    // The full text is compared, so ending the leftover must not add a line of its own.
    EXPECT_EQ(err, "[LLM] Stopping llama-server...\n[LLM] llama-server stopped.\n");
    EXPECT_TRUE(gone(pid));
    // The test is the parent of this process, so it waits through the handle, which also collects
    // the ended child.
    EXPECT_TRUE(leftover->wait_for(10s));
    EXPECT_FALSE(r.server->is_running());
    // A second stop finds nothing and still writes both lines.
    testing::internal::CaptureStderr();
    r.server->stop();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[LLM] Stopping llama-server...\n[LLM] llama-server stopped.\n");
}

TEST(LlmServer, RestartReplacesTheServerAndStartsAFreshLog) {
    Rig r;
    r.fake.install(GPU);
    ASSERT_EQ(r.server->spawn(), StartOutcome::Started);
    int old_pid = r.server->server_pid();
    // Waiting for the last line of the first start keeps its late log writes from mixing with the
    // new run's log.
    ASSERT_TRUE(r.fake.log_has("(GPU: true)"));
    r.server->restart();
    EXPECT_TRUE(gone(old_pid));
    // No waiting is needed here: restart() returns only after its new start has finished, so the
    // process id can be read at once.
    int new_pid = r.server->server_pid();
    EXPECT_NE(new_pid, 0);
    EXPECT_NE(new_pid, old_pid);
    EXPECT_TRUE(r.server->is_running());
    ASSERT_TRUE(r.fake.log_has("(GPU: true)"));
    // The new run's log holds one start only.
    std::string log = r.fake.log();
    // Equal positions from the front and from the back mean one occurrence. With two starts in the
    // log the first and the last would differ.
    EXPECT_EQ(log.find("[LLM] Model file found"), log.rfind("[LLM] Model file found"));
    EXPECT_EQ(r.ready_events(), (std::vector<json>{true, true}));
}

// A restart while a start is under way still ends with a fresh server.
TEST(LlmServer, RestartDuringAStartRenewsTheServer) {
    Rig r;
    r.fake.install(GPU, {{"ready_file", "ready"}});
    r.server->start_in_background();
    ASSERT_TRUE(kltest::wait_until([&] { return !r.fake.starts(GPU).empty(); }, 10s));
    // The file is written before restart() and stays there, so it lets both the first server and
    // its replacement become ready. Written later, it would leave restart() waiting.
    r.fake.tree().write("bin-vulkan/ready", "");
    r.server->restart();
    auto pids = r.fake.pids(GPU);
    // Two starts are expected: the one that was under way and the fresh one. A restart that merely
    // joined the running start would leave one.
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_TRUE(gone(pids[0]));
    EXPECT_EQ(r.server->server_pid(), pids[1]);
    EXPECT_TRUE(r.server->is_running());
}

// Whether the server still runs cannot be told once its job's guard is gone and the
// process ended unseen: the server is dropped with the system's error in the log.
TEST(LlmServer, FailedWaitDropsTheServer) {
    Rig r;
    r.fake.install(GPU);
    ASSERT_EQ(r.server->spawn(), StartOutcome::Started);
    int pid = r.server->server_pid();
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The line reads like "812 (name) S 790 ...". The name may hold spaces or brackets, so the
    // last ")" is taken; four characters on, behind ") S ", the parent's id begins, and stoi stops
    // at the space after 790.
    int guard = std::stoi(text.substr(text.rfind(')') + 4));  // the parent: the job's guard
    // Guards the kill below: 0 would signal the test's own process group, and 1 would mean that
    // the server had already lost its parent and passed to init.
    ASSERT_GT(guard, 1);
    ::kill(guard, SIGKILL);
    // The order matters: the guard is the server's parent and could still collect its exit code.
    // Only with the guard gone does the server's end go unseen.
    ASSERT_TRUE(gone(guard));
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(gone(pid));
    testing::internal::CaptureStderr();
    bool running = r.server->is_running();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(running);
    EXPECT_NE(err.find("[LLM] child.try_wait() エラー: No child processes\n"), std::string::npos) << err;
    // The message about an ended server carries an exit code. None is known here, so that message
    // must not appear next to the error.
    EXPECT_EQ(err.find("終了していました"), std::string::npos) << err;
    EXPECT_EQ(r.server->server_pid(), 0);
}

TEST(LlmServer, ServerThatEndsByItselfIsNoticed) {
    Rig r;
    // The fake runs normally until a file named "end" appears in its folder, then leaves with code
    // 7. The start can thus succeed first.
    r.fake.install(GPU, {{"exit_file", "end"}, {"exit_code", 7}});
    ASSERT_EQ(r.server->spawn(), StartOutcome::Started);
    int pid = r.server->server_pid();
    r.fake.tree().write("bin-vulkan/end", "");
    ASSERT_TRUE(gone(pid));
    testing::internal::CaptureStderr();
    bool running = true;
    // The end may be noticed a little after the process is gone, so is_running() is asked
    // repeatedly. The assignment inside the condition keeps the last answer for the check below.
    kltest::wait_until([&] { return !(running = r.server->is_running()); }, 10s);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(running);
    EXPECT_NE(err.find("[LLM] llama-server は終了していました (終了コード: 7)"), std::string::npos) << err;
    EXPECT_EQ(r.server->server_pid(), 0);
}

TEST(LlmServer, CloseAtExitEndsTheServer) {
    Rig r;
    r.fake.install(GPU);
    ASSERT_EQ(r.server->spawn(), StartOutcome::Started);
    int pid = r.server->server_pid();
    testing::internal::CaptureStderr();
    r.server->close_at_exit();
    // Ending at program exit writes its own two lines, not those of stop(). The full comparison
    // shows that stop()'s lines do not appear as well.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Shell] llama-server および子プロセスを終了します...\n[Shell] llama-server 終了完了。\n");
    EXPECT_TRUE(gone(pid));
}

// The help probe: the build's own help decides the reasoning option; a probe that hangs
// is killed at its limit and the fallback option is used.
TEST(LlmServer, HelpProbeVariants) {
    // tail holds the expected reasoning arguments. With both options in the help, --reasoning off
    // wins. --jinja comes only with a budget option found in the help; the fallback passes the
    // budget without it.
    struct Case {
        const char* help;
        std::vector<std::string> tail;
        const char* line;
    } cases[] = {
        {"reasoning", {"--reasoning", "off"}, "[LLM] Added argument: --reasoning off"},
        {"budget", {"--jinja", "--reasoning-budget", "0"}, "[LLM] Added argument: --jinja --reasoning-budget 0"},
        {"both", {"--reasoning", "off"}, "[LLM] Added argument: --reasoning off"},
        {"none", {"--reasoning-budget", "0"}, "[LLM] Fallback added argument: --reasoning-budget 0"},
        {"eol-stdout", {"--reasoning", "off"}, "[LLM] Added argument: --reasoning off"},
        {"eol-stderr", {"--reasoning-budget", "0"}, "[LLM] Fallback added argument: --reasoning-budget 0"},
        {"hang", {"--reasoning-budget", "0"}, "[LLM] Fallback added argument: --reasoning-budget 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.help);
        // Only the hanging probe meets its limit.
        Rig r([&](ServerConfig& cfg) { cfg.probe_limit = std::string(c.help) == "hang" ? 500ms : 20s; });
        r.fake.install(GPU, {{"help", c.help}});
        ASSERT_EQ(r.server->spawn(), StartOutcome::Started);
        auto argv = r.fake.starts(GPU)[0]["argv"].get<std::vector<std::string>>();
        // The reasoning options follow the twelve fixed ones; the key file and the alias come last.
        ASSERT_GE(argv.size(), 16u);
        // With "budget" there are 12 + 3 + 4 = 19 arguments, and the cut leaves 12 to 14. The size
        // check above keeps the two ends from crossing: at 16 the range is just empty.
        EXPECT_EQ(std::vector<std::string>(argv.begin() + 12, argv.end() - 4), c.tail);
        EXPECT_TRUE(r.fake.log_has(c.line));
        // No probe is left running.
        EXPECT_TRUE(kltest::wait_until(
            [&] {
                // Both texts must match, since the running server has the same path in its command
                // line and only a probe has --help. They are searched for separately because the
                // arguments there are divided by zero bytes.
                for (const auto& e : std::filesystem::directory_iterator("/proc")) {
                    std::string cmd = kltest::read_file(e.path() / "cmdline");
                    if (cmd.find(r.fake.exe(GPU).string()) != std::string::npos &&
                        cmd.find("--help") != std::string::npos)
                        return false;
                }
                return true;
            },
            5s));
    }
}

// Output floods on both streams and bytes that are not UTF-8 neither stall the start nor
// stop the reading; every line reaches the log.
TEST(LlmServer, OutputFloodAndInvalidUtf8AreLogged) {
    Rig r;
    // Pipes hold only a limited amount, so a stream that is not read would block the fake in the
    // middle of its 3000 lines and it would never become ready.
    r.fake.install(GPU, {{"flood", 3000},
                         {"lines",
                          {{{"stream", "err"}, {"hex", "6261642062797465733a20fffe0d0a"}},
                           {{"stream", "err"}, {"text", "  still reading  \r\n"}},
                           {{"stream", "out"}, {"text", "last fragment without line feed"}}}}});
    ASSERT_EQ(r.server->spawn(), StartOutcome::Started);
    EXPECT_TRUE(r.fake.log_has("[LLM Log] flood out 2999\n"));
    EXPECT_TRUE(r.fake.log_has("[LLM Log] flood err 2999\n"));
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. It is expected twice, once
    // for each invalid byte, with the line end removed.
    EXPECT_TRUE(r.fake.log_has("[LLM Log] bad bytes: \xEF\xBF\xBD\xEF\xBF\xBD\n"));
    // The spaces on both sides and the carriage return are cut off before the line is logged.
    EXPECT_TRUE(r.fake.log_has("[LLM Log] still reading\n"));
    // Text without a line feed is only logged once its stream ends, so the server must be stopped
    // before the last fragment can be looked for.
    r.server->stop();
    EXPECT_TRUE(r.fake.log_has("[LLM Log] last fragment without line feed\n"));
}

TEST(LlmServer, UnwritableLogIsReportedOnceAndTheStartGoesOn) {
    Rig r;
    r.fake.install(GPU);
    // A folder cannot be opened for writing. On Linux this gives error 21 (EISDIR), whose number
    // is expected in the message below.
    std::filesystem::create_directories(r.fake.log_path());  // a folder where the file belongs
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.server->spawn(), StartOutcome::Started);
    std::string err = testing::internal::GetCapturedStderr();
    std::string line = "[LLM Log Error] Failed to create log file \"" + r.fake.log_path().string() + "\": ";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    // First and last position agree, so the error is written once, although the start logs many
    // lines that all miss their file.
    EXPECT_EQ(err.find(line), err.rfind(line));
    EXPECT_NE(err.find("(os error 21)"), std::string::npos) << err;
}

// The model-file rule: only a file bigger than 1 MiB counts; leftovers of its download
// go when it does.
TEST(LlmModelFile, CheckTable) {
    // The first two sizes sit on either side of the limit: 1048576 is exactly 1 MiB and does not
    // count, one byte more does. The third case shows that a folder with the right name is no
    // model.
    struct Case {
        std::uintmax_t size;  // 0: a folder in its place
        bool exists;
    } cases[] = {{1048576, false}, {1048577, true}, {0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        kltest::TempTree t;
        auto folder = t.dir("text_encoders");
        auto model = folder / kModelFileName;
        if (c.size) {
            std::ofstream(model).close();
            // Sets the length without writing any content, which is enough because only the size
            // is looked at.
            std::filesystem::resize_file(model, c.size);
        } else {
            std::filesystem::create_directories(model);
        }
        std::vector<std::string> leftovers = {".part0", ".part15", ".downloading", ".download.meta", ".combining"};
        for (auto& s : leftovers) t.write("text_encoders/" + std::string(kModelFileName) + s, "x");
        // This name only extends one of the leftovers above. It must survive in every case, so the
        // clean-up has to match whole names and not beginnings.
        t.write("text_encoders/" + std::string(kModelFileName) + ".download.meta.tmp", "x");
        auto st = check_model_file({model}, folder);
        EXPECT_EQ(st.exists, c.exists);
        EXPECT_EQ(st.path.has_value(), c.exists);
        if (c.exists) {
            EXPECT_EQ(*st.path, model.string());
        }
        EXPECT_EQ(st.target_folder, folder.string());
        EXPECT_EQ(st.filename, "Qwen3-4B-Q4_K_M.gguf");
        // The page's record, members in their fixed order.
        nlohmann::ordered_json path = c.exists ? nlohmann::ordered_json(model.string()) : nullptr;
        // The text is compared, not the parsed value, because parsed objects would be equal in any
        // order. An absent path must appear as null and not be left out.
        EXPECT_EQ(to_json(st).dump(), R"({"exists":)" + std::string(c.exists ? "true" : "false") + R"(,"path":)" +
                                          path.dump() + R"(,"target_folder":)" +
                                          nlohmann::ordered_json(folder.string()).dump() +
                                          R"(,"filename":"Qwen3-4B-Q4_K_M.gguf"})");
        // The expectation is reversed on purpose: with a model that counts the leftovers are gone,
        // otherwise every one of them is still there.
        for (auto& s : leftovers)
            EXPECT_EQ(std::filesystem::exists(folder / (std::string(kModelFileName) + s)), !c.exists) << s;
        EXPECT_TRUE(std::filesystem::exists(folder / (std::string(kModelFileName) + ".download.meta.tmp")));
        if (c.size) {
            // Checking must leave the model file itself as it was, also when it is too small to
            // count.
            EXPECT_EQ(std::filesystem::file_size(model), c.size);
        }
    }
}

// Helper run in a child copy of this test program: starts a server and waits to be
// killed. Skipped unless the parent test asks for it.
TEST(LlmServerHelper, HoldServerUntilKilled) {
    const char* base = std::getenv("KL_LLM_HOLD_BASE");
    // In an ordinary run the variable is not set and the test ends here. Without this it would
    // hold up the whole suite for two minutes.
    if (!base) GTEST_SKIP() << "run by KilledProgramLeavesNoServer";
    ServerConfig cfg;
    // The parent test sets the port together with the base folder, so it is read without a check
    // of its own.
    cfg.port = std::stoi(std::getenv("KL_LLM_HOLD_PORT"));
    std::filesystem::path b = base;
    cfg.base_candidates = [b] { return std::vector<std::filesystem::path>{b}; };
    cfg.model_candidates = [b] { return std::vector<std::filesystem::path>{b / "models/Qwen3-4B-Q4_K_M.gguf"}; };
    cfg.log_path = b / "held.log";
    cfg.probe_limit = 20s;
    cfg.tick = kltest::kTestHealthTick;
    // No app and no state are handed over: the parent learns of the start through the "held" file
    // instead of an event.
    auto server = LlamaServer::create(nullptr, nullptr, cfg);
    ASSERT_EQ(server->spawn(), StartOutcome::Started);
    // Written only after a successful start, so the file also means "ready". The unnamed stream
    // closes at the end of the statement, which puts the number on disk before the sleep.
    std::ofstream(b / "held") << server->server_pid();
    // Longer than the 60 seconds the parent waits for the file, yet limited, so a helper that is
    // never killed still ends.
    std::this_thread::sleep_for(120s);
}

// The program dies without any clean-up: its server goes with it.
TEST(LlmServer, KilledProgramLeavesNoServer) {
    FakeLlamaSetup fake;
    fake.install(GPU);
    kl::platform::ProcessSpec spec;
    // The child is this same test program, with a filter that runs only the helper above.
    spec.program = kl::platform::executable_path()->string();
    spec.args = {"--gtest_filter=LlmServerHelper.HoldServerUntilKilled"};
    spec.env_add = {{"KL_LLM_HOLD_BASE", fake.base().string()}, {"KL_LLM_HOLD_PORT", std::to_string(fake.port())}};
    spec.out = spec.err = kl::platform::Output::Null;
    auto started = kl::platform::start_process(spec);
    ASSERT_TRUE(started) << started.error();
    auto program = std::move(*started);
    // Content is awaited and not mere existence, because the file is there, still empty, for a
    // moment before the number is written.
    ASSERT_TRUE(kltest::wait_until([&] { return !kltest::read_file(fake.base() / "held").empty(); }, 60s));
    int server = std::stoi(kltest::read_file(fake.base() / "held"));
    // Without this check, a server that had already ended by itself would make the last
    // expectation pass for the wrong reason.
    ASSERT_TRUE(kltest::process_alive(server));
    program->kill();
    program->wait();
    EXPECT_TRUE(gone(server));
}

// The server answers only requests that carry the key of its run; each run has a new one.
TEST(LlmServer, RequestsNeedTheKeyOfTheRun) {
    Rig r;
    r.fake.install(GPU);
    ASSERT_EQ(r.server->spawn(), StartOutcome::Started);
    const std::string first = r.server->api_key();
    ASSERT_EQ(first.size(), 64u);
    const std::string url = kl::llm::loopback_base(r.fake.port()) + "/v1/chat/completions";
    const std::string body = R"({"messages":[{"role":"user","content":"猫"}]})";
    // 0 stands for no HTTP answer at all, so a failed connection cannot pass for the 401 or 200
    // expected below.
    auto status = [&](const std::string& key) {
        auto reply = http_exchange(url, body, 10s, nullptr, key);
        return reply ? reply->status : 0L;
    };
    EXPECT_EQ(status(""), 401);
    // This key has the right length, so the refusal must come from its content.
    EXPECT_EQ(status(std::string(64, 'a')), 401);
    EXPECT_EQ(status(first), 200);

    r.server->restart();
    ASSERT_TRUE(r.server->is_running());
    EXPECT_NE(r.server->api_key(), first);
    // The new server must refuse the old key, so callers have to ask api_key() again after a
    // restart and not keep an earlier value.
    EXPECT_EQ(status(first), 401);
    EXPECT_EQ(status(r.server->api_key()), 200);
}

// Eight threads on a big machine; on two usable processors, two.
TEST(LlmServer, ThreadsFollowTheUsableProcessors) {
    for (int cpus : {2, 16}) {
        SCOPED_TRACE(cpus);
        // Replacing the source of the processor count makes the result independent of the machine
        // the test runs on.
        Rig r([&](ServerConfig& cfg) { cfg.usable_cpus = [cpus] { return cpus; }; });
        r.fake.install(GPU);
        ASSERT_EQ(r.server->spawn(), StartOutcome::Started);
        auto argv = r.fake.starts(GPU)[0]["argv"].get<std::vector<std::string>>();
        auto at = std::find(argv.begin(), argv.end(), "--threads");
        ASSERT_NE(at, argv.end());
        // With 2 the thread count follows the processors, with 16 it stops at 8.
        EXPECT_EQ(*(at + 1), cpus == 2 ? "2" : "8");
    }
}

// A build that another user can change is never run, wherever it sits: its folder or its
// llama-server is skipped with the path in the log, and the search goes on to ours.
TEST(LlmServer, AnotherUsersBuildIsSkipped) {
    if (!kltest::setpriv_for_other_user()) GTEST_SKIP() << "needs root and setpriv to act as a second user";
    for (bool whole_folder : {true, false}) {
        SCOPED_TRACE(whole_folder ? "their bin-x86" : "their llama-server in our bin-x86");
        kltest::TempTree start;  // the folder the program was started from
        auto dir = start.dir("bin-x86");
        std::filesystem::copy_file(kltest::kFakeLlamaSource, dir / "llama-server");
        ::chmod((dir / "llama-server").c_str(), 0755);
        // Either the folder or only the program in it changes owner. In the second case the folder
        // is still ours, so checking the folder alone would not be enough.
        kltest::give_to_other_user(whole_folder ? dir : dir / "llama-server");
        const auto skipped = whole_folder ? dir : dir / "llama-server";
        Rig r([&](ServerConfig& cfg) {
            // ours takes the old function before the assignment replaces it. Calling
            // cfg.base_candidates from inside the new one instead would make it call itself
            // without end.
            cfg.base_candidates = [first = start.root(), ours = cfg.base_candidates] {
                auto list = ours();
                // The other user's folder goes to the front: if ownership were not checked, it
                // would be the first match and be used.
                list.insert(list.begin(), first);
                return list;
            };
        });
        r.fake.install(CPU);
        EXPECT_EQ(r.server->spawn(), StartOutcome::Started);
        EXPECT_EQ(r.fake.starts(CPU).size(), 1u);
        // The fake leaves this record in its folder when it runs, so a missing file shows that the
        // foreign copy was never launched.
        EXPECT_FALSE(std::filesystem::exists(dir / "argv.jsonl"));
        r.expect_in_order({"[LLM] Skipping " + skipped.string() + ": another user can change it",
                           "Attempting to start llama-server from [bin-x86] at " + r.fake.exe(CPU).string()});
    }
}

// Another user's server on the port is neither reused nor sent anything, and ours is not started.
TEST(LlmServer, AnotherUsersServerOnThePortIsNotReused) {
    if (!kltest::setpriv_for_other_user()) GTEST_SKIP() << "needs root and setpriv to act as a second user";
    Rig r;
    r.fake.install(CPU);
    kltest::OtherUserServer other(r.fake.port());
    ASSERT_TRUE(other.listening());
    // The outcome differs from the refused-key case, where a start of our own is tried: here the
    // run ends without one, although a working CPU build is installed.
    EXPECT_EQ(r.server->spawn(), StartOutcome::PortTaken);
    EXPECT_TRUE(r.fake.log_has("[LLM] ERROR: Port " + std::to_string(r.fake.port()) +
                               " is held by another user's program. Nothing is sent to it"));
    EXPECT_EQ(r.fake.log().find("Reusing"), std::string::npos);
    EXPECT_TRUE(r.fake.starts(CPU).empty());
    EXPECT_TRUE(r.ready_events().empty());
    EXPECT_FALSE(r.ready_flag());
    // Not even a health request may arrive, so the owner of the port has to be found out before
    // any connection sends data.
    EXPECT_EQ(other.received(), "");
}
