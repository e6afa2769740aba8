#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "../support/native/result_assert.h"
#include "../support/native/temp_tree.h"
#include "core/platform/job.h"

using namespace kl::platform;
using namespace std::chrono_literals;
using kltest::TempTree;

namespace {

// A child that starts a grandchild and a detached (setsid, double-forked) great-grandchild;
// each writes its pid to a file in `dir`.
ProcessSpec tree_spec(const TempTree& t) {
    auto script = t.script("tree.sh",
                           "sleep 300 & echo $! > \"$1/grandchild\"\n"
                           "setsid sh -c 'sleep 300 & echo $! > \"$0/detached\"; wait' \"$1\" &\n"
                           "echo $$ > \"$1/child\"\n"
                           "wait\n");
    ProcessSpec s;
    s.program = script.string();
    s.args = {t.root().string()};
    return s;
}

std::vector<int> read_tree_pids(const TempTree& t) {
    std::vector<int> pids;
    for (const char* name : {"child", "grandchild", "detached"}) {
        auto text = kltest::read_file(t.path(name));
        if (!text.empty()) pids.push_back(std::stoi(text));
    }
    return pids;
}

bool tree_ready(const TempTree& t) { return read_tree_pids(t).size() == 3; }

bool all_gone(const std::vector<int>& pids) {
    for (int p : pids)
        if (kltest::process_alive(p)) return false;
    return true;
}

}  // namespace

TEST(PlatformJob, CloseEndsChildGrandchildAndDetachedDescendant) {
    TempTree t;
    KL_ASSERT_OK(job, Job::create());
    KL_ASSERT_OK(p, job->start(tree_spec(t)));
    ASSERT_TRUE(kltest::wait_until([&] { return tree_ready(t); }, 5s));
    auto pids = read_tree_pids(t);
    EXPECT_EQ(pids[0], p->pid());
    for (int pid : pids) EXPECT_TRUE(kltest::process_alive(pid)) << pid;
    EXPECT_FALSE(p->exit_code().has_value());

    job->close();
    EXPECT_TRUE(all_gone(pids));  // close() returns once the guard saw them all gone
    EXPECT_FALSE(kltest::process_alive(job->guard_pid()));
    EXPECT_TRUE(p->exit_code().has_value());
}

TEST(PlatformJob, ProcessInJobReportsExitCodeKillAndPipedOutput) {
    TempTree t;
    KL_ASSERT_OK(job, Job::create());

    ProcessSpec quick;
    quick.program = "sh";
    quick.args = {"-c", "echo \"$KL_X in $(pwd)\"; exit 7"};
    quick.cwd = t.root().string();
    quick.env_add = {{"KL_X", "hello"}};
    quick.out = Output::Pipe;
    KL_ASSERT_OK(p, job->start(quick));
    EXPECT_EQ(read_all(p->stdout_fd()), "hello in " + t.root().string() + "\n");
    EXPECT_EQ(p->wait(), 7);

    ProcessSpec slow;
    slow.program = "sleep";
    slow.args = {"300"};
    KL_ASSERT_OK(s, job->start(slow));
    EXPECT_FALSE(s->wait_for(50ms));
    s->kill();
    ASSERT_TRUE(s->wait_for(5s));
    EXPECT_EQ(*s->exit_code(), 128 + SIGKILL);

    ProcessSpec missing;
    missing.program = t.path("no-such-program").string();
    auto failed = job->start(missing);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().empty());
}

// The owner dies by SIGKILL: the guard notices the closed socket and ends the tree.
TEST(PlatformJob, OwnerKilledBySigkillLeavesNoProcessOfTheTree) {
    TempTree t;
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);  // so this test reaps the orphaned guard
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        ::close(ready[0]);
        auto job = Job::create();
        bool started = job && (*job)->start(tree_spec(t));
        int guard = job ? (*job)->guard_pid() : -1;
        if (started && write(ready[1], &guard, sizeof guard) != sizeof guard) ::_exit(2);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    int guard = -1;
    ASSERT_EQ(::read(ready[0], &guard, sizeof guard), static_cast<ssize_t>(sizeof guard));
    ::close(ready[0]);
    ASSERT_TRUE(kltest::wait_until([&] { return tree_ready(t); }, 5s));
    auto pids = read_tree_pids(t);
    pids.push_back(guard);

    auto killed_at = std::chrono::steady_clock::now();
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
    bool gone = kltest::wait_until(
        [&] {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return all_gone(pids);
        },
        10s);
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - killed_at).count();
    EXPECT_TRUE(gone);
    std::printf("[measure] owner SIGKILL -> last process of the job tree gone: %.1f ms\n", ms);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}
