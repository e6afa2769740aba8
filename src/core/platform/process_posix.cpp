/*
 * Launches child processes with fork and execve, then tracks, signals and reaps them.
 * start_process resolves the program and builds the argument, environment and descriptor arrays
 * before the fork, so the child only makes system calls on finished data. spawn_child runs
 * exec_child in the fork and hears of a failed exec through a close-on-exec pipe. The waiting
 * methods of ChildBase go through check_ended, which records the exit code under mu_ because a
 * child can be reaped only once. run_capture builds on this: it drains both pipes against one
 * deadline, then ends whatever the query left running.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "core/platform/job.h"
#include "core/platform/process.h"
#include "core/platform/process_posix_internal.h"

extern char** environ;

namespace kl::platform {

std::string read_all(int fd) {
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // End of file and a read error other than EINTR both end the loop, so the caller gets
            // the bytes read so far and cannot tell the two apart.
            break;
        }
    }
    return out;
}

static bool is_executable_file(const std::string& p) {
    struct stat st {};
    // The regular-file test matters because access() with X_OK also succeeds on a folder that may
    // be searched. stat follows symbolic links, so a link to a program counts.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<std::string> find_on_path(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (is_executable_file(name)) return name;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // With "/a:/b" (size 5) the entries start at 0 and 3, and the next start, 6, ends the loop. A
    // PATH that is set but empty gives one empty entry, which is skipped, so nothing is found.
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string dir = p.substr(start, end - start);
        // An empty PATH entry means the current folder; we do not search it.
        if (!dir.empty() && dir[0] == '/') {
            std::string cand = dir + "/" + name;
            if (is_executable_file(cand)) return cand;
        }
        start = end + 1;
    }
    return std::nullopt;
}

namespace detail {

// The map holds the values and `order` the first appearance of each name, so a replaced variable
// keeps its place. With A=1 and B=2 in our environment, adding B=3 and C=4 gives A=1, B=3, C=4.
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& add) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    for (char** e = environ; e && *e; ++e) {
        std::string s = *e;
        auto eq = s.find('=');
        if (eq == std::string::npos) continue;
        std::string k = s.substr(0, eq);
        if (!vars.count(k)) order.push_back(k);
        vars[k] = s.substr(eq + 1);
    }
    for (const auto& [k, v] : add) {
        if (!vars.count(k)) order.push_back(k);
        vars[k] = v;
    }
    std::vector<std::string> out;
    out.reserve(order.size());
    for (const auto& k : order) out.push_back(k + "=" + vars[k]);
    return out;
}

std::optional<std::string> resolve_program(const std::string& program) {
    auto p = find_on_path(program);
    // Absolute, so a working folder set for the child does not change what runs.
    if (p && (*p)[0] != '/') {
        std::error_code ec;
        auto abs = std::filesystem::absolute(*p, ec);
        if (ec) return std::nullopt;
        return abs.string();
    }
    return p;
}

// Exit code 3 stays 3, while death by SIGKILL (9) becomes 137. A status that is neither an exit
// nor a signal death gives -1.
int encode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void exec_child(const ExecPlan& plan) {
    // Only async-signal-safe calls from here: we may be the fork of a threaded process.
    if (plan.own_group) ::setpgid(0, 0);
    // The signal mask survives execve, so without this the program would start with whatever the
    // forking thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // execve resets caught signals by itself but leaves ignored ones ignored, so they are set back
    // by hand. SIGKILL and SIGSTOP cannot be changed.
    for (int s = 1; s < 32; ++s) {
        if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
    }
    for (int i = 0; i < 3; ++i) {
        // dup2 leaves close-on-exec off on the copy, so slot i survives the exec while the source
        // descriptor closes with it.
        if (plan.fds[i] >= 0 && plan.fds[i] != i) {
            if (::dup2(plan.fds[i], i) < 0) goto fail;
        } else if (plan.fds[i] == i) {
            // dup2 onto the same number would change nothing, so a descriptor already in its slot
            // has the flag cleared directly.
            int fl = ::fcntl(i, F_GETFD);
            if (fl >= 0) ::fcntl(i, F_SETFD, fl & ~FD_CLOEXEC);
        }
    }
    if (plan.cwd && ::chdir(plan.cwd) != 0) goto fail;
    ::execve(plan.path, plan.argv, plan.envp);
fail:
    // errno is read before any other call can overwrite it. The parent gets it through the report
    // pipe and discards the exit status 127.
    int e = errno;
    if (plan.report_fd >= 0) {
        ssize_t w = ::write(plan.report_fd, &e, sizeof e);
        (void)w;
    }
    ::_exit(127);
}

// Both pipe ends are close-on-exec: a successful exec closes the child's write end and the parent
// reads 0 bytes, while a failure delivers one int. The parent must close its own write end before
// reading, or the read would never see the end.
int spawn_child(ExecPlan plan, pid_t& pid) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    plan.report_fd = report[1];
    pid = ::fork();
    if (pid == 0) exec_child(plan);
    // Saved now because the close below may change errno.
    int fork_errno = errno;
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return fork_errno;
    }
    if (plan.own_group) ::setpgid(pid, pid);  // also from here: no race with an early kill
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // The child is reaped here, so `pid` is reset to keep callers from using a dead number. A
    // reported 0 becomes EIO because 0 means success to the caller.
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int status;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return child_errno ? child_errno : EIO;
    }
    return 0;
}

ChildBase::~ChildBase() {
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
}

// Checks before testing the deadline, so a zero limit still looks once. The naps run 1, 2, 4, 8,
// 16 and then 32 ms, the last doubling starting from 16. A nap is not shortened to fit, so the
// call can overrun its limit by about one nap.
bool ChildBase::wait_for(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto step = std::chrono::milliseconds(1);
    for (;;) {
        check_ended();
        {
            std::lock_guard l(mu_);
            if (code_) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
        if (step < std::chrono::milliseconds(20)) step *= 2;
    }
}

int ChildBase::wait() {
    // wait_for returns true only once code_ is set, which makes the dereference below valid.
    while (!wait_for(std::chrono::hours(1))) {}
    std::lock_guard l(mu_);
    return *code_;
}

std::optional<int> ChildBase::exit_code() {
    check_ended();
    // check_ended takes mu_ itself and std::mutex is not recursive, so it has to run before this
    // lock.
    std::lock_guard l(mu_);
    return code_;
}

Result<std::optional<int>> ChildBase::try_wait() {
    check_ended();
    std::lock_guard l(mu_);
    // Tested before code_, because after ECHILD both are set and the -1 would pass for an ordinary
    // exit code.
    if (wait_error_) return make_error(*wait_error_);
    return code_;
}

}  // namespace detail

namespace {

using detail::ChildBase;
using detail::encode_status;

class DirectProcess : public ChildBase {
  public:
    using ChildBase::ChildBase;
    ~DirectProcess() override {
        // Reap it if it has already ended, so it leaves no zombie; a running child is
        // left alone (dropping the handle does not end it).
        check_ended();
    }
    void kill() override {
        // Holding the lock keeps check_ended from reaping the child between the test and the
        // signal. Once reaped, its number may belong to an unrelated process.
        std::lock_guard l(mu_);
        if (code_) return;
        // A negative number addresses the whole group. The second signal reaches the child itself
        // even if no such group exists.
        if (group_) ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }

  private:
    void check_ended() override {
        std::lock_guard l(mu_);
        if (code_) return;
        int st = 0;
        // WNOHANG returns 0 while the child runs; that matches neither branch and leaves the state
        // as it was.
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            code_ = encode_status(st);
        } else if (r < 0 && errno != EINTR) {
            wait_error_ = std::strerror(errno);
            // With no child left to wait for, no status will ever come; storing -1 lets wait()
            // finish instead of polling forever.
            if (errno == ECHILD) code_ = -1;
        }
    }
};

}  // namespace

namespace detail {

Status prepare_fds(const ProcessSpec& spec, int fds[3], int parent_ends[3]) {
    // Everything starts at -1 so that close_fds can run after a failure at any later step.
    for (int i = 0; i < 3; ++i) fds[i] = parent_ends[i] = -1;
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return make_error(std::strerror(errno));
    fds[0] = null_fd;
    Output modes[2] = {spec.out, spec.err};
    for (int i = 0; i < 2; ++i) {
        int target = i + 1;
        switch (modes[i]) {
            case Output::Inherit:
                // Our own descriptor is passed under its own number, the case in which exec_child
                // only clears close-on-exec.
                fds[target] = target;
                break;
            case Output::Null:
                fds[target] = ::dup(null_fd);
                ::fcntl(fds[target], F_SETFD, FD_CLOEXEC);
                break;
            case Output::Pipe: {
                int p[2];
                if (::pipe2(p, O_CLOEXEC) != 0) {
                    int e = errno;
                    close_fds(fds, parent_ends);
                    return make_error(std::strerror(e));
                }
                fds[target] = p[1];
                parent_ends[target] = p[0];
                break;
            }
        }
    }
    return {};
}

void close_fds(int fds[3], int parent_ends[3]) {
    for (int i = 0; i < 3; ++i) {
        // Numbers 0 to 2 are skipped because an inherited slot holds our own standard stream,
        // which must stay open.
        if (fds[i] > 2) ::close(fds[i]);
        if (parent_ends[i] >= 0) ::close(parent_ends[i]);
        fds[i] = parent_ends[i] = -1;
    }
}

}  // namespace detail

Result<std::unique_ptr<Process>> start_process(const ProcessSpec& spec) {
    auto path = detail::resolve_program(spec.program);
    if (!path) return make_error(std::strerror(ENOENT));
    std::vector<std::string> argv_s;
    argv_s.push_back(spec.program);
    argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
    std::vector<std::string> env_s = detail::merged_environment(spec.env_add);
    std::vector<char*> argv, envp;
    // These pointers refer into argv_s and env_s, so neither vector may change until spawn_child
    // has returned.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[3], parent_ends[3];
    if (auto prepared = detail::prepare_fds(spec, fds, parent_ends); !prepared) return make_error(prepared.error());
    detail::ExecPlan plan;
    plan.path = path->c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
    plan.own_group = spec.own_group;
    for (int i = 0; i < 3; ++i) plan.fds[i] = fds[i];

    pid_t pid = -1;
    int failure = detail::spawn_child(plan, pid);
    // The child has its own copies by now. If we kept the write ends open, reading the pipes would
    // never reach end of file.
    for (int i = 0; i < 3; ++i) {
        if (fds[i] > 2) ::close(fds[i]);
    }
    if (failure != 0) {
        for (int i = 0; i < 3; ++i)
            if (parent_ends[i] >= 0) ::close(parent_ends[i]);
        return make_error(std::strerror(failure));
    }
    return std::unique_ptr<Process>(
        std::make_unique<DirectProcess>(pid, spec.own_group, parent_ends[1], parent_ends[2]));
}

Result<Capture> run_capture(ProcessSpec spec, std::chrono::milliseconds limit) {
    spec.out = Output::Pipe;
    spec.err = Output::Pipe;
    spec.own_group = true;
    // A job of its own, so the query and everything it started end with it, also when we
    // are killed while it runs.
    auto job = Job::create();
    auto started = job ? (*job)->start(spec) : start_process(spec);
    if (!started) return make_error(started.error());
    auto& p = *started;
    Capture c;
    int fds[2] = {p->stdout_fd(), p->stderr_fd()};
    std::string* sinks[2] = {&c.out, &c.err};
    bool open[2] = {true, true};
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Both pipes are served in one loop, because a child blocked on a full error pipe would never
    // finish the output we were waiting for.
    while (open[0] || open[1]) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            c.timed_out = true;
            p->kill();
            break;
        }
        pollfd pf[2];
        int n = 0;
        int idx[2];
        for (int i = 0; i < 2; ++i) {
            if (open[i]) {
                pf[n] = {fds[i], POLLIN, 0};
                idx[n++] = i;
            }
        }
        // Sleeps at most a second and then recomputes the time left: a quiet query with a 2500 ms
        // limit polls for about 1000, 1000 and 500 ms. The cap also keeps the value within int.
        int r = ::poll(pf, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (r < 0 && errno != EINTR) break;
        for (int k = 0; k < n && r > 0; ++k) {
            // A pipe whose writers are gone may report only POLLHUP; the read then returns 0 and
            // marks it closed.
            if (pf[k].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[8192];
                ssize_t got = ::read(pf[k].fd, buf, sizeof buf);
                if (got > 0) {
                    sinks[idx[k]]->append(buf, static_cast<size_t>(got));
                } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                    open[idx[k]] = false;
                }
            }
        }
    }
    if (!c.timed_out) {
        // Closed pipes do not mean the query has ended, since it can close its outputs and run on.
        // It gets the rest of the time, or a single look when none is left.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!p->wait_for(std::max(left, std::chrono::milliseconds(0)))) {
            c.timed_out = true;
            p->kill();
        }
    }
    // Something the query started may still run: end it with the query.
    if (job) {
        c.exit_code = p->wait();
        (*job)->close();
    } else {
        ::kill(-p->pid(), SIGKILL);
        c.exit_code = p->wait();
    }
    // The query may have exited with 0 by itself just as the limit ran out; a timed-out capture
    // must not carry a 0.
    if (c.timed_out && c.exit_code == 0) c.exit_code = -1;
    return c;
}

std::vector<std::pair<std::string, std::string>> library_folder_env(const std::string& folder) {
    std::string value = folder;
    // An empty old value is not appended, since the trailing colon would add an empty entry, which
    // the loader takes as the current folder.
    if (const char* before = std::getenv("LD_LIBRARY_PATH"); before && *before) value += std::string(":") + before;
    return {{"LD_LIBRARY_PATH", value}};
}

}  // namespace kl::platform
