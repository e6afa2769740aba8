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

namespace {
int parent_of(int pid) {
    auto stat = kltest::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto rp = stat.rfind(')');
    if (rp == std::string::npos) return -1;
    std::istringstream rest(stat.substr(rp + 1));
    char state;
    int ppid = -1;
    rest >> state >> ppid;
    return ppid;
}
}  // namespace

// The owner dies by SIGKILL while a process of a job, or a time-limited query that hangs,
// runs: the guard notices the closed socket and ends the tree, the guard included.
TEST(PlatformJob, OwnerKilledBySigkillLeavesNoProcessOfTheTree) {
    struct Case {
        const char* name;
        void (*run_in_owner)(const ProcessSpec&);
    };
    const Case cases[] = {
        {"job",
         [](const ProcessSpec& s) {
             auto job = Job::create();
             if (!job || !(*job)->start(s)) ::_exit(2);
             for (;;) ::pause();
         }},
        {"time-limited query",
         [](const ProcessSpec& s) {
             (void)run_capture(s, std::chrono::hours(1));
             ::_exit(3);
         }},
    };
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);  // so this test reaps the orphaned guard
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree t;
        auto spec = tree_spec(t);
        pid_t owner = ::fork();
        ASSERT_GE(owner, 0);
        if (owner == 0) c.run_in_owner(spec);
        ASSERT_TRUE(kltest::wait_until([&] { return tree_ready(t); }, 5s));
        auto pids = read_tree_pids(t);
        int guard = parent_of(pids[0]);
        ASSERT_GT(guard, 1);
        EXPECT_NE(guard, owner);
        pids.push_back(guard);
        for (int pid : pids) EXPECT_TRUE(kltest::process_alive(pid)) << pid;

        auto killed_at = std::chrono::steady_clock::now();
        ::kill(owner, SIGKILL);
        ::waitpid(owner, nullptr, 0);
        bool gone = kltest::wait_until(
            [&] {
                while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
                return all_gone(pids);
            },
            10s);
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - killed_at).count();
        EXPECT_TRUE(gone);
        std::printf("[measure] owner SIGKILL during a %s -> last process of its tree gone: %.1f ms\n", c.name, ms);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

namespace {
// The tree above plus an orphan: a process whose parent ended at once, so it belonged
// to the guard (its subreaper) and, once the guard is gone, to nobody of ours.
ProcessSpec tree_with_orphan_spec(const TempTree& t) {
    auto script = t.script("orphan.sh",
                           "sh -c 'sleep 300 & echo $! > \"$0/orphan\"' \"$1\"\n"
                           "exec \"$2\" \"$1\"\n");
    ProcessSpec s = tree_spec(t);
    s.args = {t.root().string(), s.program};
    s.program = script.string();
    return s;
}

// Kills the guard and waits until it is a zombie (the owner has not reaped it).
void kill_guard(const Job& job) {
    ::kill(job.guard_pid(), SIGKILL);
    ASSERT_TRUE(kltest::wait_until([&] { return !kltest::process_alive(job.guard_pid()); }, 5s));
}

std::vector<int> tree_and_orphan(const TempTree& t) {
    auto pids = read_tree_pids(t);
    pids.push_back(std::stoi(kltest::read_file(t.path("orphan"))));
    return pids;
}
}  // namespace

// Someone kills the guard: the job's processes go on, so closing the job must still end
// them all -- what we started, what it started, and the orphan left in the guard's session.
TEST(PlatformJob, CloseAfterTheGuardDiedStillEndsEveryProcess) {
    TempTree t;
    KL_ASSERT_OK(job, Job::create());
    KL_ASSERT_OK(p, job->start(tree_with_orphan_spec(t)));
    ASSERT_TRUE(kltest::wait_until([&] { return tree_ready(t) && !kltest::read_file(t.path("orphan")).empty(); }, 5s));
    auto pids = tree_and_orphan(t);
    EXPECT_EQ(pids[0], p->pid());
    kill_guard(*job);
    for (int pid : pids) EXPECT_TRUE(kltest::process_alive(pid)) << pid;

    job->close();
    EXPECT_TRUE(kltest::wait_until([&] { return all_gone(pids); }, 5s));
}

// Without the guard a process is still told running while it runs, and kill() ends it.
TEST(PlatformJob, ProcessOfAJobWhoseGuardDiedIsKilledAndWaitedForTruthfully) {
    TempTree t;
    KL_ASSERT_OK(job, Job::create());
    KL_ASSERT_OK(p, job->start(tree_spec(t)));
    ASSERT_TRUE(kltest::wait_until([&] { return tree_ready(t); }, 5s));
    auto pids = read_tree_pids(t);
    kill_guard(*job);

    EXPECT_FALSE(p->wait_for(50ms)) << "it still runs";
    EXPECT_FALSE(p->exit_code().has_value());
    p->kill();
    ASSERT_TRUE(p->wait_for(5s));
    EXPECT_EQ(*p->exit_code(), 128 + SIGKILL);
    EXPECT_TRUE(kltest::wait_until([&] { return all_gone(pids); }, 5s));
    job->close();
}
