/*
 * Runs the backend starter against a fake interpreter and a fake app.py in a temporary folder,
 * then checks its log, how often the window is shown and which processes remain. A run goes from
 * finding the root folder, through GPU detection and the launch, to waiting for the port; whatever
 * the outcome, the window must be shown exactly once. Callbacks count into a shared Counters,
 * partly from side threads, so their results are polled. A launched backend stays held in state
 * outside the test, so a test that leaves one held must call stop_backend before it ends.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "../support/native/other_user.h"
#include "../support/native/ports.h"
#include "../support/native/result_assert.h"
#include "../support/native/temp_tree.h"
#include "core/env/backend.h"
#include "core/platform/job.h"

namespace fs = std::filesystem;
using namespace kl::env;
using namespace std::chrono_literals;
using kltest::TempTree;

namespace {

// A listening socket on 127.0.0.1 with a free port (0 asks the system for one).
struct Listener {
    int fd = -1;
    int port = 0;
    // Binds but does not listen, so one type serves both as a live server and as a reserved port
    // that refuses connections.
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The address was bound with port 0, so the real number is known only after getsockname
        // has written it back into a, in network byte order.
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    // Kept apart from the constructor: until this is called the port is taken, yet every
    // connection to it is refused.
    void listen() { ::listen(fd, 4); }
    ~Listener() { ::close(fd); }
};

// Tallies of the starter's callbacks. They are atomic because the notice and the memory check run
// on side threads, and held by shared_ptr because those threads may still use them after
// run_backend_starter has returned.
struct Counters {
    std::atomic<int> shows{0}, notices{0}, memory{0};
    std::string memory_id;
};

// Builds a starter configuration with fixed answers in place of real lookups. A root of nullopt
// stands for a script that was not found, and supported chooses between one known GPU and none.
// The lambdas capture by value, so none of them refers to this function's parameters after it
// returns.
StarterConfig config_for(std::shared_ptr<Counters> c, std::optional<fs::path> root, std::string python, bool supported,
                         int port, std::chrono::seconds wait) {
    StarterConfig cfg;
    cfg.identifier = "com.korvel.velmo";
    cfg.port = port;
    cfg.wait = wait;
    cfg.find_root = [root] { return root; };
    cfg.find_python = [python](const fs::path&) { return python; };
    cfg.detect = [supported] {
        return supported ? GpuDetection{{"NVIDIA GeForce RTX 3060"}, true} : GpuDetection{{}, false};
    };
    cfg.gpu_notice = [c](GpuDetection) { ++c->notices; };
    cfg.memory_check = [c](std::string id) {
        // The id is stored before the counter goes up. It is a plain string, so a test may read it
        // only after it has seen memory reach 1.
        c->memory_id = id;
        ++c->memory;
    };
    return cfg;
}

// A fake interpreter that records its arguments and runs app.py with the real Python;
// the fake app.py listens on KL_FAKE_PORT after KL_FAKE_DELAY seconds and starts a grandchild.
struct FakeBackend {
    TempTree t;
    fs::path python;
    FakeBackend() {
        // The script writes its arguments one per line, then its working folder, and only then
        // starts Python. Because of exec, Python takes over the shell's process, so the PID the
        // starter holds is that of app.py itself and no shell stays in between.
        python = t.script("py/python3", "printf '%s\\n' \"$@\" > \"" + t.path("args").string() + "\"\npwd > \"" +
                                            t.path("cwd").string() + "\"\nexec /usr/bin/python3 \"$@\"\n");
        // The grandchild's PID is written before the delay and before the port opens. A test that
        // has seen the port answer can therefore read that file without waiting.
        t.write("root/app.py",
                "import os, socket, subprocess, time\n"
                "g = subprocess.Popen(['sleep', '300'])\n"
                "open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'grandchild'), 'w').write(str(g.pid))\n"
                "time.sleep(float(os.environ.get('KL_FAKE_DELAY', '0')))\n"
                "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                "s.bind(('127.0.0.1', int(os.environ['KL_FAKE_PORT']))); s.listen(8)\n"
                "while True:\n    c, _ = s.accept(); c.close()\n");
    }
    // Reads back the recorded arguments. printf ends each one with a newline, so the text "a\nb\n"
    // gives a and b, and the empty rest after the last newline is not added.
    std::vector<std::string> args() const {
        std::vector<std::string> out;
        std::string text = kltest::read_file(t.path("args"));
        size_t s = 0;
        for (size_t n; (n = text.find('\n', s)) != std::string::npos; s = n + 1) out.push_back(text.substr(s, n - s));
        return out;
    }
};

}  // namespace

TEST(EnvBackend, ArgumentsAndWorkflowsFolder) {
    EXPECT_EQ(workflows_dir_for("com.korvel.velmo"), "workflows-velmo");
    // The match is case-sensitive: a capital V already selects the default folder, just as an
    // unrelated identifier does.
    EXPECT_EQ(workflows_dir_for("com.korvel.Velmo"), "workflows-farrowin");
    EXPECT_EQ(workflows_dir_for("com.example"), "workflows-farrowin");
    auto a = backend_args("/r/app.py", "workflows-velmo", true);
    ASSERT_EQ(a.size(), 8u);
    EXPECT_EQ(a[0], "/r/app.py");
    EXPECT_EQ(a[1], "--no-browser");
    EXPECT_EQ(a[2], "--session-id");
    EXPECT_EQ(a[4], "--cache-id");
    // The values after --session-id and --cache-id are not fixed, so only their form is checked:
    // decimal digits.
    for (int i : {3, 5}) EXPECT_TRUE(std::all_of(a[i].begin(), a[i].end(), ::isdigit)) << a[i];
    EXPECT_EQ(a[6], "--workflows-dir");
    EXPECT_EQ(a[7], "workflows-velmo");
    // Without a supported GPU the same eight arguments are followed by --cpu, which makes nine
    // with the flag last.
    auto cpu = backend_args("/r/app.py", "workflows-farrowin", false);
    EXPECT_EQ(cpu.size(), 9u);
    EXPECT_EQ(cpu.back(), "--cpu");
}

TEST(EnvBackend, ReadinessProbe) {
    Listener l;
    l.listen();
    EXPECT_TRUE(api_server_reachable(1s, l.port, 50ms));
    // Bound but not listening: refused, and neither another test nor the system's choice
    // of a source port (a connection to itself) can take it while probed.
    Listener held;
    int closed = held.port;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(api_server_reachable(300ms, closed, 50ms));
    // A refusal must not end the probe early, since a starting server also refuses at first. The
    // full 300ms has to pass before the answer is false.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
}

TEST(EnvBackend, ScriptMissingShowsTheWindowOnly) {
    auto c = std::make_shared<Counters>();
    testing::internal::CaptureStderr();
    run_backend_starter(config_for(c, std::nullopt, "python3", true, kltest::free_port(), 1s), [&] { ++c->shows; });
    std::string log = testing::internal::GetCapturedStderr();
    // Compared as a whole, so a missing script must log this one line and nothing about GPUs,
    // Python or waiting.
    EXPECT_EQ(log, "[Shell] ERROR: app.py が見つかりませんでした。\n");
    EXPECT_EQ(c->shows, 1);
    // The memory check would come from another thread, and an event that must not happen cannot be
    // waited for. The pause gives a wrongly started thread time to show itself.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(c->memory, 0);
    EXPECT_FALSE(backend_held());
}

TEST(EnvBackend, StartFailureLogsTheErrorAndStillShows) {
    FakeBackend f;
    // The file exists but cannot be executed, so the search for Python succeeds and the failure
    // comes from the launch itself.
    auto bad = f.t.write("py/not-executable", "");
    auto c = std::make_shared<Counters>();
    testing::internal::CaptureStderr();
    run_backend_starter(config_for(c, f.t.path("root"), bad.string(), false, kltest::free_port(), 1s),
                        [&] { ++c->shows; });
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[Shell] ERROR: app.py 起動失敗: "), std::string::npos) << log;
    // After a failed launch there is no server to wait for, so the waiting message must not
    // appear.
    EXPECT_EQ(log.find("APIサーバー起動待機中"), std::string::npos);
    EXPECT_EQ(c->shows, 1);
    EXPECT_FALSE(backend_held());
    // The side threads were started before the launch.
    EXPECT_TRUE(kltest::wait_until([&] { return c->memory == 1 && c->notices == 1; }, 5s));
    EXPECT_EQ(c->memory_id, "com.korvel.velmo");
}

// app.py answers only after a while: the wait sees it, the window is shown once, and
// shutting the backend down leaves neither app.py nor what it started.
TEST(EnvBackend, ServerAnsweringLateThenShutdownLeavesNothing) {
    FakeBackend f;
    int port = kltest::free_port();
    // Set before the launch because app.py reads both from the environment it inherits. The port
    // opens after 0.7 seconds, well inside the 10 second wait, so the first probes fail and a
    // later one succeeds.
    kltest::ScopedEnv p("KL_FAKE_PORT", std::to_string(port)), d("KL_FAKE_DELAY", "0.7");
    auto c = std::make_shared<Counters>();
    testing::internal::CaptureStderr();
    run_backend_starter(config_for(c, f.t.path("root"), f.python.string(), true, port, 10s), [&] { ++c->shows; });
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c->shows, 1);
    for (const char* line : {"[Shell] Python : ", "[Shell] Script : ",
                             "[Shell] Detected GPUs: [\"NVIDIA GeForce RTX 3060\"]\n", "[Shell] GPU supported: true\n",
                             "[Shell] App identifier: com.korvel.velmo -> workflows dir: workflows-velmo\n",
                             "[Shell] app.py 起動成功 (PID: ", "[Shell] app.py を Job Object に登録しました",
                             "[Shell] APIサーバー起動完了。\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("--cpu"), std::string::npos);
    auto args = f.args();
    ASSERT_EQ(args.size(), 8u);
    EXPECT_EQ(args[0], f.t.path("root/app.py").string());
    EXPECT_EQ(args.back(), "workflows-velmo");
    // app.py must run with the root folder as its working folder. The newline comes from pwd.
    EXPECT_EQ(kltest::read_file(f.t.path("cwd")), f.t.path("root").string() + "\n");
    // The GPU notice is only for machines without a supported GPU, and this configuration reports
    // one.
    EXPECT_EQ(c->notices, 0);

    ASSERT_TRUE(backend_held());
    int grandchild = std::stoi(kltest::read_file(f.t.path("root/grandchild")));
    EXPECT_TRUE(kltest::process_alive(grandchild));
    stop_backend();
    // Checked without polling: the whole process tree has to be gone by the time stop_backend
    // returns, not some time later.
    EXPECT_FALSE(kltest::process_alive(grandchild));
    EXPECT_FALSE(api_server_reachable(200ms, port, 50ms));
}

TEST(EnvBackend, ServerNeverAnsweringTimesOutAndStillShows) {
    FakeBackend f;
    int port = kltest::free_port();
    // A delay of 60 seconds against a wait of 1 second means app.py is alive but never opens its
    // port during the test.
    kltest::ScopedEnv p("KL_FAKE_PORT", std::to_string(port)), d("KL_FAKE_DELAY", "60");
    auto c = std::make_shared<Counters>();
    testing::internal::CaptureStderr();
    run_backend_starter(config_for(c, f.t.path("root"), f.python.string(), false, port, 1s), [&] { ++c->shows; });
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c->shows, 1);
    EXPECT_NE(log.find("[Shell] Compatible GPU not found. Starting app.py with --cpu\n"), std::string::npos);
    EXPECT_NE(log.find("[Shell] WARNING: APIサーバー起動タイムアウト。\n"), std::string::npos) << log;
    // The fake interpreter records its arguments before it starts Python, so they can be read
    // although the server never answered.
    EXPECT_EQ(f.args().back(), "--cpu");
    EXPECT_TRUE(kltest::wait_until([&] { return c->notices == 1 && c->memory == 1; }, 5s));
    EXPECT_TRUE(backend_held());  // left running until shutdown
    stop_backend();
}

// The held app.py and its job: stopping kills the child, closes the job (its guard and
// everything the child started end too) and leaves nothing held; a second stop is a no-op.
TEST(EnvBackend, StopBackendKillsTheChildAndClosesItsJob) {
    TempTree t;
    KL_ASSERT_OK(job, kl::platform::Job::create());
    kl::platform::ProcessSpec spec;
    spec.program = "/bin/sh";
    // With sh -c the first argument after the command becomes $0, here the path of the PID file.
    // The shell puts sleep in the background, writes its PID, and stays alive through wait, so the
    // job holds both a child and a grandchild.
    spec.args = {"-c", "sleep 300 & echo $! > \"$0\"; wait", t.path("grandchild").string()};
    KL_ASSERT_OK(child, job->start(spec));
    // The redirection creates the file before echo fills it. Waiting for content rather than for
    // the file keeps stoi from being given an empty string.
    ASSERT_TRUE(kltest::wait_until([&] { return !kltest::read_file(t.path("grandchild")).empty(); }, 5s));
    // Collected before hold_backend, because job and child are moved into it and must not be used
    // here afterwards.
    int pids[] = {child->pid(), std::stoi(kltest::read_file(t.path("grandchild"))), job->guard_pid()};
    hold_backend(std::move(job), std::move(child));
    EXPECT_TRUE(backend_held());
    testing::internal::CaptureStderr();
    stop_backend();
    stop_backend();
    // Two calls, but one pair of lines: the second call finds nothing held and must stay silent.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Shell] app.py および子プロセスを終了します...\n"
              "[Shell] app.py 終了完了。\n");
    EXPECT_FALSE(backend_held());
    for (int pid : pids) EXPECT_FALSE(kltest::process_alive(pid)) << pid;
}

// Another user's server on app.py's port is not taken for app.py: the starter says so
// instead of "started", and the server receives nothing (the probe only connects).
TEST(EnvBackend, AnotherUsersServerOnThePortIsNotTakenForAppPy) {
    if (!kltest::setpriv_for_other_user()) GTEST_SKIP() << "needs root and setpriv to act as a second user";
    FakeBackend f;
    kltest::OtherUserServer other(kltest::free_port());
    ASSERT_TRUE(other.listening());
    // Ours cannot take the port: it only gets going later.
    kltest::ScopedEnv p("KL_FAKE_PORT", std::to_string(other.port())), d("KL_FAKE_DELAY", "60");
    auto c = std::make_shared<Counters>();
    testing::internal::CaptureStderr();
    run_backend_starter(config_for(c, f.t.path("root"), f.python.string(), true, other.port(), 10s),
                        [&] { ++c->shows; });
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c->shows, 1);
    // The expected text comes from api_port_taken_text, so this checks that the message is logged
    // for the right port, not how it is worded.
    EXPECT_NE(log.find("[Shell] " + api_port_taken_text(other.port()) + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("APIサーバー起動完了"), std::string::npos) << log;
    EXPECT_EQ(other.received(), "");
    // The starter's own app.py is still sleeping through its delay, so it has to be ended here
    // even though it never got the port.
    stop_backend();
}
