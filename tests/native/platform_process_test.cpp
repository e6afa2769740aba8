/*
 * Runs real child processes and made-up folder trees through the platform layer's process, path
 * and dialog functions. A ProcessSpec goes either to run_capture, which waits under a time limit
 * and hands back exit code and both output streams, or to start_process, whose handle is then
 * polled, killed and waited for. list_processes reads the live system first and then proc trees
 * passed in through SysRoots. Environment variables and the installed message boxes belong to the
 * whole process, so tests change them through scoped helpers or put them back at the end.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "../support/native/recorded_boxes.h"
#include "../support/native/result_assert.h"
#include "../support/native/temp_tree.h"
#include "core/platform/dialogs.h"
#include "core/platform/paths.h"
#include "core/platform/process.h"
#include "core/platform/sysinfo.h"

using namespace kl::platform;
using namespace std::chrono_literals;
using kltest::ScopedEnv;
using kltest::TempTree;

// A command that fails is still a successful capture: the result holds a value, and exit code 3
// shows up only in exit_code and succeeded(). Different text on the two streams proves they are
// kept apart.
TEST(PlatformProcess, CaptureCollectsOutputAndExitCode) {
    ProcessSpec s;
    s.program = "sh";
    s.args = {"-c", "printf 'out'; printf 'err' >&2; exit 3"};
    auto c = run_capture(s, 5s);
    ASSERT_TRUE(c) << c.error();
    EXPECT_FALSE(c->timed_out);
    EXPECT_EQ(c->exit_code, 3);
    EXPECT_EQ(c->out, "out");
    EXPECT_EQ(c->err, "err");
    EXPECT_FALSE(c->succeeded());
}

// A hung query is killed at its limit together with what it started.
TEST(PlatformProcess, CaptureTimeLimitKillsTheWholeGroup) {
    TempTree t;
    ProcessSpec s;
    s.program = "sh";
    // The argument after the script becomes $0, so the path needs no quoting inside it. The shell
    // records the pid of its background sleep and then waits, which leaves a grandchild to be
    // killed.
    s.args = {"-c", "sleep 300 & echo $! > \"$0\"; wait", t.path("gc").string()};
    auto begin = std::chrono::steady_clock::now();
    auto c = run_capture(s, 300ms);
    // The bound lies well above the 300 ms limit and far below the 300 s sleep, which inherits the
    // shell's output streams and must not hold up the return.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    ASSERT_TRUE(c) << c.error();
    EXPECT_TRUE(c->timed_out);
    EXPECT_FALSE(c->succeeded());
    int gc = std::stoi(kltest::read_file(t.path("gc")));
    // Once the shell is dead, the orphaned sleep is reaped by whichever process adopts it, so its
    // end may show a moment later.
    EXPECT_TRUE(kltest::wait_until([&] { return !kltest::process_alive(gc); }, 3s));
}

TEST(PlatformProcess, StartFailureGivesTheSystemErrorText) {
    TempTree t;
    ProcessSpec s;
    s.program = t.path("missing").string();
    auto missing = start_process(s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    t.write("not-executable", "#!/bin/sh\n");
    s.program = t.path("not-executable").string();
    EXPECT_FALSE(start_process(s));
    // A failed start comes back as an error from run_capture too, not as a result with some exit
    // code.
    auto c = run_capture(s, 1s);
    ASSERT_FALSE(c);
    EXPECT_FALSE(c.error().empty());
}

// Asking without waiting: running, ended with its code, or the system's error once the
// child is no longer ours to wait for.
TEST(PlatformProcess, TryWaitTellsRunningEndedOrTheError) {
    ProcessSpec s;
    s.program = "sleep";
    s.args = {"30"};
    KL_ASSERT_OK(running, start_process(s));
    auto now = running->try_wait();
    ASSERT_TRUE(now) << now.error();
    // The outer result says that asking worked; the empty optional inside says that the child has
    // not ended.
    EXPECT_EQ(*now, std::nullopt);
    running->kill();
    running->wait();
    auto ended = running->try_wait();
    ASSERT_TRUE(ended) << ended.error();
    // The code stays available after wait() has collected the child. Death by a signal is given as
    // 128 plus its number, so SIGKILL reads 137.
    EXPECT_EQ(*ended, 128 + 9);

    s.args = {"0"};
    KL_ASSERT_OK(reaped, start_process(s));
    int st = 0;
    ASSERT_EQ(::waitpid(reaped->pid(), &st, 0), reaped->pid());  // someone else reaps it
    auto lost = reaped->try_wait();
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(), "No child processes");
    // The status went to the direct waitpid, so the handle has no code to give and reports -1.
    EXPECT_EQ(reaped->exit_code(), -1);
}

TEST(PlatformProcess, FindOnPathTakesAbsoluteEntriesOnly) {
    TempTree t;
    t.script("bin/kl-tool", "exit 0\n");
    // Three entries: an empty one, which by shell custom means the current folder, a relative one,
    // and the absolute folder that holds the tool.
    ScopedEnv path("PATH", ":relative:" + t.path("bin").string());
    EXPECT_EQ(find_on_path("kl-tool"), t.path("bin/kl-tool").string());
    EXPECT_EQ(find_on_path("kl-missing-tool"), std::nullopt);
}

TEST(PlatformProcess, ListProcessesShowsExecutableAndQuotedCommandLine) {
    ProcessSpec s;
    s.program = "sleep";
    s.args = {"30"};
    KL_ASSERT_OK(p, start_process(s));
    auto list = list_processes();
    // The live list holds whatever else runs on the machine, so the child is looked up by its pid.
    auto it = std::find_if(list.begin(), list.end(), [&](const ProcessRecord& r) { return r.pid == p->pid(); });
    ASSERT_NE(it, list.end());
    EXPECT_EQ(it->command_line, "sleep 30");
    EXPECT_TRUE(it->executable.ends_with("/sleep")) << it->executable;
    p->kill();
    EXPECT_EQ(p->wait(), 128 + 9);

    // The joining rule on a /proc-shaped fixture: NUL-separated, white space quoted.
    TempTree t;
    static const char raw[] = "/opt/py/bin/python3\0main.py\0--dir\0/a b/c\0";
    // The array ends in the written NUL plus the literal's own. Taking one off keeps the NUL that
    // closes the last argument; the explicit length stops the string from ending at the first NUL.
    t.write("proc/42/cmdline", std::string(raw, sizeof raw - 1));
    auto recs = list_processes(SysRoots{t.path("proc").string(), "/nonexistent", {}});
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].pid, 42);
    // The fixture has no exe link, which leaves the executable empty but does not drop the
    // process.
    EXPECT_EQ(recs[0].executable, "");
    EXPECT_EQ(recs[0].command_line, "/opt/py/bin/python3 main.py --dir \"/a b/c\"");
}

TEST(PlatformProcess, ListProcessesKeepsTheVenvInterpreterItWasStartedBy) {
    // A venv's bin/python3 is a link to the base interpreter; /proc/<pid>/exe shows the
    // base one, which would run without the venv's packages.
    TempTree t;
    auto base = t.script("usr/bin/python3.11", "exit 0\n");
    t.dir("venv/bin");
    t.dir("work");
    std::filesystem::create_symlink(base, t.path("venv/bin/python3"));
    // The path in argv0 wins when it leads to the same file as exe; otherwise the target of exe is
    // reported.
    struct Case {
        std::string argv0;
        std::string expected;
    } cases[] = {
        {t.path("venv/bin/python3").string(), t.path("venv/bin/python3").string()},
        {"../venv/bin/python3", t.path("venv/bin/python3").string()},  // from the process's folder
        {"python3", base.string()},                                    // a bare name says nothing
        {t.path("usr/bin/python3.11").string(), base.string()},
        {t.path("elsewhere/python3").string(), base.string()},  // names another file
    };
    int pid = 100;
    for (const auto& c : cases) {
        // Pids count up from 101 in case order, because records are matched to cases by index
        // below.
        auto dir = t.path("proc/" + std::to_string(++pid));
        t.write("proc/" + std::to_string(pid) + "/cmdline", c.argv0 + std::string("\0main.py\0", 9));
        std::filesystem::create_symlink(base, dir / "exe");
        // The relative case resolves from here: work/../venv/bin/python3 is the venv's link.
        std::filesystem::create_symlink(t.path("work"), dir / "cwd");
    }
    auto recs = list_processes(SysRoots{t.path("proc").string(), "/nonexistent", {}});
    ASSERT_EQ(recs.size(), std::size(cases));
    for (size_t i = 0; i < recs.size(); ++i) {
        EXPECT_EQ(recs[i].executable, cases[i].expected) << cases[i].argv0;
        EXPECT_EQ(recs[i].command_line, cases[i].argv0 + " main.py");
    }
}

TEST(PlatformPaths, LinuxMappingOfWindowsFolders) {
    ScopedEnv up("USERPROFILE", std::nullopt), lad("LOCALAPPDATA", std::nullopt), xdg("XDG_DATA_HOME", std::nullopt),
        home("HOME", "/home/u");
    EXPECT_EQ(user_profile_dir(), "/home/u");
    EXPECT_EQ(local_app_data_dir(), "/home/u/.local/share");
    {
        ScopedEnv x("XDG_DATA_HOME", "/x/data");
        EXPECT_EQ(local_app_data_dir(), "/x/data");
        // Both variables are set now, so this shows the order: LOCALAPPDATA, then XDG_DATA_HOME,
        // then .local/share under HOME.
        ScopedEnv l("LOCALAPPDATA", "/l");
        EXPECT_EQ(local_app_data_dir(), "/l");
    }
    EXPECT_EQ(venv_python("/e/.venv"), "/e/.venv/bin/python3");
    // The last path part decides, split at either kind of slash and regardless of case. A version
    // after "python3." must be digits, so "python3." and "python3.1x" fail.
    struct Case {
        const char* path;
        bool python;
    } cases[] = {{"/usr/bin/python3", true},   {"/usr/bin/python3.11", true}, {"/x/python", true},
                 {"C:\\P\\Python.EXE", true},  {"/usr/bin/python3.", false},  {"/usr/bin/python3-config", false},
                 {"/usr/bin/ipython3", false}, {"/usr/bin/python2", false},   {"python3.1x", false}};
    for (const auto& c : cases) EXPECT_EQ(is_python_name(c.path), c.python) << c.path;
}

TEST(PlatformDialogs, RecordingBoxesWriteEachBoxAndAnswerAsTold) {
    TempTree t;
    auto log = t.path("dialogs.jsonl");
    {
        kltest::RecordedBoxes boxes(log, false);
        show_warning("題", "本文\n二行目");
        EXPECT_FALSE(show_confirm_topmost("確認", "OK?"));
    }
    {
        // A second recorder on the same path appends, which is why three lines are expected in the
        // end.
        kltest::RecordedBoxes boxes(log, true);
        EXPECT_TRUE(show_confirm_topmost("確認2", "x"));
    }
    // There is one JSON object per line; the line break inside the warning's text has to be
    // escaped or the count would be off.
    std::istringstream in(kltest::read_file(log));
    std::vector<nlohmann::json> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(nlohmann::json::parse(l));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], (nlohmann::json{{"kind", "warning"}, {"title", "題"}, {"text", "本文\n二行目"}}));
    EXPECT_EQ(lines[1]["kind"], "confirm");
    EXPECT_EQ(lines[2]["title"], "確認2");
}

TEST(PlatformDialogs, InstalledImplementationAndFallback) {
    struct Recorder : MessageBoxes {
        // The recorder is handed over to set_message_boxes, so it writes to a vector that the test
        // keeps.
        std::vector<std::string>* seen;
        explicit Recorder(std::vector<std::string>* s) : seen(s) {}
        void warning(const std::string& t, const std::string&) override { seen->push_back("w:" + t); }
        bool confirm_topmost(const std::string& t, const std::string&) override {
            seen->push_back("c:" + t);
            return true;
        }
    };
    std::vector<std::string> seen;
    set_message_boxes(std::make_unique<Recorder>(&seen));
    show_warning("a", "x");
    EXPECT_TRUE(show_confirm_topmost("b", "y"));
    EXPECT_EQ(seen, (std::vector<std::string>{"w:a", "c:b"}));
    // Null brings back the fallback, which answers no and prints the title to stderr. It also
    // retires the recorder before the vector it points to goes out of scope.
    set_message_boxes(nullptr);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(show_confirm_topmost("fallback title", "y"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("fallback title"), std::string::npos);
}
