// The Windows forms of the platform layer, run under wine (or on Windows).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "../../support/native/result_assert.h"
#include "../../support/native/temp_profile.h"
#include "core/platform/file_io.h"
#include "core/platform/file_lock.h"
#include "core/platform/files.h"
#include "core/platform/job.h"
#include "core/platform/paths.h"
#include "core/platform/powershell_output.h"
#include "core/platform/process.h"
#include "core/platform/sysinfo.h"

using namespace kl::platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The first argument picks what the helper program does: "args", "exit", "spawn" or "sleep" in
// these tests.
ProcessSpec child(std::vector<std::string> args) {
    ProcessSpec s;
    s.program = KL_WIN_CHILD;
    s.args = std::move(args);
    return s;
}

// Wine's ntdll exports this function and the one of Windows does not.
bool under_wine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

bool process_alive(DWORD pid) {
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return false;
    // Opening the process is not proof of life: an ended process can still be opened while someone
    // holds a handle to it. A wait of zero that times out means it has not ended.
    bool alive = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    ::CloseHandle(h);
    return alive;
}

bool ended_within(DWORD pid, std::chrono::milliseconds limit) {
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    // A pid that cannot be opened counts as ended. Once open, the handle keeps the number from
    // being given to another process during the wait.
    if (!h) return true;
    bool ended = ::WaitForSingleObject(h, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
    ::CloseHandle(h);
    return ended;
}

// The pid a "spawn" child wrote, once it is there.
DWORD read_pid(const fs::path& file) {
    // Up to 500 tries 10 ms apart, about 5 seconds. A file that exists but is still empty fails
    // the read and is tried again; 0 means that no pid came.
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(file);
        unsigned long pid = 0;
        if (in >> pid && pid) return pid;
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

}  // namespace

TEST(WinProcess, ArgumentsArriveAsPassed) {
    // Windows hands a program one command line, so the list has to survive quoting and splitting.
    // The hard cases are backslashes before a quote: "C:\Program Files\x\" needs quotes for its
    // space, and its last backslash must then be doubled or it would escape the closing quote. The
    // empty argument vanishes unless it is quoted.
    const std::vector<std::string> args = {"plain",
                                           "two words",
                                           "",
                                           "tab\there",
                                           "quote\"inside",
                                           "trailing\\",
                                           "back\\\\\"quote",
                                           "C:\\Program Files\\x\\",
                                           "日本語 の 引数",
                                           "a\\b\\c",
                                           "\\\\?\\C:\\long"};
    KL_ASSERT_OK(c, run_capture(child([&] {
                                    // "args" makes the child print what follows it, so it is put
                                    // in front and is not part of the expected text.
                                    std::vector<std::string> a = {"args"};
                                    a.insert(a.end(), args.begin(), args.end());
                                    return a;
                                }()),
                                30s));
    ASSERT_TRUE(c.succeeded()) << c.err;
    std::string expected;
    // Brackets show where each argument begins and ends, so a lost space, a split or an empty
    // argument is visible as "[]" or an extra line.
    for (const auto& a : args) expected += "[" + a + "]\n";
    std::string out = c.out;
    // The child's line ends may arrive as "\r\n"; dropping '\r' leaves the comparison to the
    // arguments.
    std::erase(out, '\r');
    EXPECT_EQ(out, expected);
}

TEST(WinProcess, CaptureCollectsOutputAndExitCode) {
    // The child gets its exit code, then the text for each of the two streams. They must come back
    // apart, and a code other than 0 is no success even though the child ran to its end.
    KL_ASSERT_OK(c, run_capture(child({"exit", "3", "out", "err"}), 30s));
    EXPECT_FALSE(c.timed_out);
    EXPECT_EQ(c.exit_code, 3);
    EXPECT_EQ(c.out, "out");
    EXPECT_EQ(c.err, "err");
    EXPECT_FALSE(c.succeeded());
}

TEST(WinProcess, CaptureTimeLimitEndsWhatTheQueryStarted) {
    TempProfile t;
    fs::path pid_file = t.dir() / "grandchild.pid";
    auto begin = std::chrono::steady_clock::now();
    // The 2 seconds have to be enough for the child to write the pid file, because it is read
    // after the child was ended.
    KL_ASSERT_OK(c, run_capture(child({"spawn", pid_file.string()}), 2s));
    // Far above the 2 second limit to allow for a slow machine, yet it still catches a capture
    // that waits for the grandchild to end by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
    EXPECT_TRUE(c.timed_out);
    EXPECT_FALSE(c.succeeded());
    DWORD grandchild = read_pid(pid_file);
    ASSERT_NE(grandchild, 0u);
    // Ending the direct child alone would leave this process running.
    EXPECT_TRUE(ended_within(grandchild, 10s));
}

TEST(WinProcess, StartFailureAndKill) {
    ProcessSpec none;
    none.program = "C:\\no\\such\\program.exe";
    auto missing = start_process(none);
    // A program that cannot be started comes back as an error with a text, not as a process that
    // ends at once.
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().empty());

    KL_ASSERT_OK(p, start_process(child({"sleep", "60000"})));
    // While the child sleeps, a short wait reports false and there is no exit code yet, which is
    // not the same as code 0.
    EXPECT_FALSE(p->wait_for(50ms));
    EXPECT_EQ(p->exit_code(), std::nullopt);
    p->kill();
    EXPECT_TRUE(p->wait_for(10s));
    // 1 is the code that kill() gives the process, so an ended child can be told from one that
    // finished with 0.
    EXPECT_EQ(p->exit_code(), 1);
}

TEST(WinProcess, PipedOutputReadsToTheEnd) {
    ProcessSpec s = child({"exit", "0", "piped text", ""});
    s.out = Output::Pipe;
    s.err = Output::Null;
    KL_ASSERT_OK(p, start_process(s));
    // Read before waiting: a child with more output than the pipe holds would block on writing,
    // and a wait placed first would never return. The read ends when the child's end of the pipe
    // is closed.
    EXPECT_EQ(read_all(p->stdout_fd()), "piped text");
    EXPECT_EQ(p->wait(), 0);
    // There is a descriptor to read from just for a stream that was set to Output::Pipe.
    EXPECT_EQ(p->stderr_fd(), -1);
}

TEST(WinProcess, FindOnPathAddsTheProgramExtension) {
    auto self = find_on_path(KL_WIN_CHILD);
    ASSERT_TRUE(self);
    std::string no_ext = KL_WIN_CHILD;
    // Cuts the four characters of ".exe". The lookup must add them again and give the same path as
    // the full name.
    no_ext.resize(no_ext.size() - 4);
    EXPECT_EQ(find_on_path(no_ext), self);
    EXPECT_TRUE(find_on_path("cmd"));
    EXPECT_EQ(find_on_path("kl-missing-tool"), std::nullopt);
}

TEST(WinJob, ClosingTheJobEndsItsProcessesAndWhatTheyStarted) {
    TempProfile t;
    fs::path pid_file = t.dir() / "grandchild.pid";
    KL_ASSERT_OK(job, Job::create());
    KL_ASSERT_OK(p, job->start(child({"spawn", pid_file.string()})));
    // The pid file is waited for before the job is closed; otherwise the grandchild might not have
    // been started and its end would prove nothing.
    DWORD grandchild = read_pid(pid_file);
    ASSERT_NE(grandchild, 0u);
    // Shows that the child was alive until close(), so the waits below see the effect of the job.
    EXPECT_TRUE(process_alive(static_cast<DWORD>(p->pid())));
    job->close();
    EXPECT_TRUE(p->wait_for(10s));
    EXPECT_TRUE(ended_within(grandchild, 10s));
    // A closed job starts nothing more.
    EXPECT_FALSE(job->start(child({"sleep", "1"})));
}

TEST(WinJob, DroppingTheJobEndsItsProcesses) {
    // Kept outside the block, since the process object and the job are both gone when the pid is
    // checked.
    DWORD pid = 0;
    {
        KL_ASSERT_OK(job, Job::create());
        KL_ASSERT_OK(p, job->start(child({"sleep", "60000"})));
        pid = static_cast<DWORD>(p->pid());
        EXPECT_FALSE(p->wait_for(50ms));
    }
    EXPECT_TRUE(ended_within(pid, 10s));
}

TEST(WinFiles, AtomicReplaceAndOffsetWrites) {
    TempProfile t;
    fs::path f = t.dir() / "設定.json";
    ASSERT_TRUE(write_file_atomically(f, "old"));
    {
        // A reader that has the file open for a moment delays the replacement, never loses it.
        std::ifstream reader(f, std::ios::binary);
        ASSERT_TRUE(reader);
        // The file stays open for about 200 ms while the main thread replaces it, so the write has
        // to wait or try again to succeed.
        std::thread closer([&] {
            std::this_thread::sleep_for(200ms);
            reader.close();
        });
        // EXPECT and not ASSERT: leaving the test here would destroy `closer` before its join,
        // which ends the whole program.
        EXPECT_TRUE(write_file_atomically(f, "new text"));
        closer.join();
    }
    KL_ASSERT_OK(content, read_file_if_present(f));
    EXPECT_EQ(content, std::optional<std::string>("new text"));
    KL_ASSERT_OK(none, read_file_if_present(t.dir() / "missing"));
    EXPECT_EQ(none, std::nullopt);
    ASSERT_TRUE(append_line(f, "line"));
    // append_line puts the line end after its text and none before it, so "line" joins the last
    // line of a file that did not end in one.
    EXPECT_EQ(read_whole_file(f).value_or(""), "new textline\n");

    fs::path part = t.dir() / "part.bin";
    KL_ASSERT_OK(a, WritableFile::open_or_create(part));
    // Two handles on one file at the same time; open_existing needs the file that the line above
    // made.
    KL_ASSERT_OK(b, WritableFile::open_existing(part));
    ASSERT_TRUE(a.set_length(8));
    // The second half is written first, at offset 4, through the other handle. Together with
    // "1234" at 0 this fills the 8 bytes set before, so neither write may move or cut what the
    // other one wrote.
    ASSERT_TRUE(b.write_at(4, "5678", 4));
    ASSERT_TRUE(a.write_at(0, "1234", 4));
    ASSERT_TRUE(a.flush());
    EXPECT_EQ(read_whole_file(part).value_or(""), "12345678");
    // Assigning empty objects lets go of both handles before the file's contents are replaced.
    a = WritableFile();
    b = WritableFile();
    ASSERT_TRUE(replace_file_contents(part, "whole"));
    // The new text has 5 bytes and the old one had 8, so a tail of "678" would show that the file
    // was not cut.
    EXPECT_EQ(read_whole_file(part).value_or(""), "whole");
    EXPECT_FALSE(WritableFile::open_existing(t.dir() / "missing"));

    // A new file only where nothing has the name yet.
    EXPECT_FALSE(WritableFile::create_new(part));
    ASSERT_TRUE(create_private_file(t.dir() / "server.key", "k\n"));
    EXPECT_FALSE(create_private_file(t.dir() / "server.key", "other\n"));
    // The refused second call must leave the first contents as they were.
    EXPECT_EQ(read_whole_file(t.dir() / "server.key").value_or(""), "k\n");
    fs::remove(t.dir() / "server.key");

    KL_ASSERT_OK(script, make_temp_script(t.dir(), "run-", "echo x"));
    EXPECT_EQ(read_whole_file(script).value_or(""), "echo x");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(t.dir())) names.push_back(e.path().filename().string());
    // The three are the settings file, part.bin and the script; server.key was removed above. A
    // temporary file left by one of the writes would make it four.
    EXPECT_EQ(names.size(), 3u) << "no temporary file left behind";
}

TEST(WinFiles, LockExcludesASecondHolderUntilReleased) {
    TempProfile t;
    fs::path lock = t.dir() / "config.lock";
    {
        KL_ASSERT_OK(held, FileLock::acquire(lock));
        // The lock also holds against the same process, and the attempt gives up after 100 ms with
        // an error instead of waiting on. The holder lets go at the end of the block.
        auto second = FileLock::acquire(lock, 100ms);
        ASSERT_FALSE(second);
        EXPECT_NE(second.error().find("still locked"), std::string::npos) << second.error();
    }
    KL_ASSERT_OK(again, FileLock::acquire(lock, 100ms));
}

TEST(WinSettings, WritersInTwoProcessesLoseNoKey) {
    TempProfile t;
    constexpr int kPerProcess = 20;
    std::vector<std::unique_ptr<Process>> writers;
    // Both writers are started before either is waited for, so their changes overlap. The prefix
    // keeps their keys apart.
    for (const char* prefix : {"a", "b"}) {
        ProcessSpec s;
        s.program = KL_SETTINGS_WRITER;
        s.args = {prefix, std::to_string(kPerProcess)};
        // Points both programs at the temporary profile, so they share one settings file and leave
        // the user's own alone.
        s.env_add = {{"USERPROFILE", t.dir().string()}};
        KL_ASSERT_OK(p, start_process(s));
        writers.push_back(std::move(p));
    }
    for (auto& w : writers) EXPECT_EQ(w->wait(), 0);
    // With exceptions off, broken text gives a discarded value, so the assertion below can print
    // the file.
    auto obj = nlohmann::json::parse(t.read_config(), nullptr, false);
    ASSERT_TRUE(obj.is_object()) << t.read_config();
    // 2 x 20 = 40 keys. If one process read the file, the other wrote it and the first then wrote
    // its older copy back, keys would be missing.
    EXPECT_EQ(obj.size(), 2u * kPerProcess);
    for (const auto& e : fs::directory_iterator(t.settings_dir())) {
        std::string n = e.path().filename().string();
        EXPECT_TRUE(n == "config.json" || n.ends_with(".lock")) << n;
    }
}

TEST(WinPaths, WindowsFolders) {
    TempProfile t;
    EXPECT_EQ(user_profile_dir(), t.dir().string());
    _putenv_s("LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local");
    EXPECT_EQ(local_app_data_dir(), "C:\\Users\\u\\AppData\\Local");
    EXPECT_EQ(venv_python("C:\\e\\.venv"), fs::path("C:\\e\\.venv\\Scripts\\python.exe"));
    // The folder name "python_embeded" is matched letter for letter, so its spelling must stay.
    EXPECT_EQ(embedded_python("D:\\ComfyUI_windows_portable"),
              fs::path("D:\\ComfyUI_windows_portable\\python_embeded\\python.exe"));
    EXPECT_STREQ(kFallbackPython, "python");
    auto exe = executable_path();
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->extension(), ".exe");
    EXPECT_TRUE(fs::exists(*exe));
}

TEST(WinSysinfo, ProcessScanReaderOnARecordedOutput) {
    // As PowerShell 5.1 prints it: one line, null for processes it may not read.
    const std::string recorded =
        R"([{"ProcessId":0,"ExecutablePath":null,"CommandLine":null},)"
        R"({"ProcessId":4812,"ExecutablePath":"C:\\ComfyUI_windows_portable\\python_embeded\\python.exe",)"
        R"("CommandLine":"\"C:\\ComfyUI_windows_portable\\python_embeded\\python.exe\" -s ComfyUI\\main.py --windows-standalone-build"}])";
    auto recs = windows_form::parse_process_output(true, recorded);
    // The record with null path and command line is kept and does not spoil the one after it.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].pid, 4812);
    EXPECT_EQ(recs[1].executable, "C:\\ComfyUI_windows_portable\\python_embeded\\python.exe");
    EXPECT_TRUE(recs[1].command_line.ends_with("main.py --windows-standalone-build"));
    // false says that the query failed; its output is then ignored even if it would parse.
    EXPECT_TRUE(windows_form::parse_process_output(false, recorded).empty());
}

TEST(WinSysinfo, RealQueriesWherePowerShellExists) {
    // Wine's powershell.exe is a stand-in that runs no script.
    if (under_wine() || !find_on_path("powershell")) GTEST_SKIP() << "only Windows runs the real PowerShell queries";
    auto m = memory_status();
    ASSERT_TRUE(m) << m.error();
    EXPECT_GT(m->p_tot, 0);
    EXPECT_FALSE(list_processes().empty());
}

TEST(WinSysinfo, ProcessorTimesAdvance) {
    KL_ASSERT_OK(a, read_cpu_times());
    std::this_thread::sleep_for(50ms);
    KL_ASSERT_OK(b, read_cpu_times());
    // Equal is allowed, as the counters may not have moved within 50 ms.
    EXPECT_GE(b.total, a.total);
    EXPECT_LE(b.busy, b.total);
}

// The server's key and thread count: random hex from the system, at least one processor.
TEST(WinSysinfo, RandomKeyAndProcessorCount) {
    KL_ASSERT_OK(a, random_hex(32));
    KL_ASSERT_OK(b, random_hex(32));
    // 32 counts bytes, and each byte takes two hex digits.
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_GE(usable_cpu_count(), 1);
}
