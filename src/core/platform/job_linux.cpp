#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/platform/job.h"
#include "core/platform/process_posix_internal.h"

extern char** environ;

namespace kl::platform {

namespace {

constexpr const char* kGuardFlag = "--kl-job-guard";
constexpr int kGuardSocketFd = 3;

enum : std::uint8_t { kSpawn = 1, kStatus = 2, kKill = 3 };

// ---- message encoding: a type byte, then length-prefixed fields ----
void put_u32(std::string& b, std::uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); }
void put_str(std::string& b, const std::string& s) {
    put_u32(b, static_cast<std::uint32_t>(s.size()));
    b += s;
}
struct Reader {
    const std::string& b;
    size_t pos = 0;
    bool ok = true;
    std::uint32_t u32() {
        if (pos + 4 > b.size()) {
            ok = false;
            return 0;
        }
        std::uint32_t v;
        std::memcpy(&v, b.data() + pos, 4);
        pos += 4;
        return v;
    }
    std::string str() {
        std::uint32_t n = u32();
        if (!ok || pos + n > b.size()) {
            ok = false;
            return {};
        }
        std::string s = b.substr(pos, n);
        pos += n;
        return s;
    }
};

constexpr size_t kMaxMessage = 1 << 20;

// Sends one message with optional descriptors.
bool send_msg(int sock, const std::string& data, const int* fds, int nfds) {
    iovec iov{const_cast<char*>(data.data()), data.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int) * 4)];
    if (nfds > 0) {
        msg.msg_control = ctrl;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
        std::memcpy(CMSG_DATA(c), fds, sizeof(int) * nfds);
    }
    ssize_t r;
    do {
        r = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    return r == static_cast<ssize_t>(data.size());
}

// Receives one message; -1 on error, 0 on end of stream, else its size. Descriptors
// received go to `fds` (up to 4), their count to `nfds`.
ssize_t recv_msg(int sock, std::string& data, int* fds, int& nfds) {
    data.resize(kMaxMessage);
    iovec iov{data.data(), data.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int) * 4)];
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    ssize_t r;
    do {
        r = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (r < 0 && errno == EINTR);
    nfds = 0;
    if (r < 0) return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            int n = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
            for (int i = 0; i < n; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                if (nfds < 4) fds[nfds++] = fd;
                else ::close(fd);
            }
        }
    }
    data.resize(static_cast<size_t>(r));
    return r;
}

// ---------------------------------------------------------------- the guard side

// What /proc/<pid>/stat says of a process (the fields after the last ')').
struct ProcStat {
    char state = '?';
    pid_t ppid = 0;
    pid_t session = 0;
    unsigned long long start = 0;  // clock ticks after boot: tells a reused pid apart
};

std::optional<ProcStat> proc_stat(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    char* rp = std::strrchr(buf, ')');
    if (!rp) return std::nullopt;
    ProcStat st;
    long ppid = 0, pgrp = 0, session = 0;
    // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    // cutime cstime priority nice threads itrealvalue starttime
    if (std::sscanf(rp + 1, " %c %ld %ld %ld %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                    &st.state, &ppid, &pgrp, &session, &st.start) != 5)
        return std::nullopt;
    st.ppid = static_cast<pid_t>(ppid);
    st.session = static_cast<pid_t>(session);
    return st;
}

// Every process there is, by pid.
std::unordered_map<pid_t, ProcStat> all_processes() {
    std::unordered_map<pid_t, ProcStat> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        char* end;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        if (auto st = proc_stat(static_cast<pid_t>(pid))) out[static_cast<pid_t>(pid)] = *st;
    }
    ::closedir(d);
    return out;
}

std::vector<pid_t> descendants_of(pid_t root, const std::unordered_map<pid_t, ProcStat>& procs) {
    std::vector<pid_t> out;
    for (const auto& [pid, st] : procs) {
        pid_t p = st.ppid;
        for (int depth = 0; depth < 4096 && p > 1; ++depth) {
            if (p == root) {
                out.push_back(pid);
                break;
            }
            auto it = procs.find(p);
            if (it == procs.end()) break;
            p = it->second.ppid;
        }
    }
    return out;
}

std::vector<pid_t> descendants_of(pid_t root) { return descendants_of(root, all_processes()); }

struct GuardState {
    std::map<pid_t, int> exited;  // spawned children that ended: encoded status
    std::set<pid_t> running;      // spawned children not yet reaped
};

void reap(GuardState& st) {
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(-1, &status, WNOHANG);
        if (r <= 0) break;
        if (st.running.erase(r)) {
            st.exited[r] = detail::encode_status(status);
            if (st.exited.size() > 4096) st.exited.erase(st.exited.begin());
        }
    }
}

void kill_everything(GuardState& st) {
    const pid_t self = ::getpid();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        reap(st);
        auto left = descendants_of(self);
        if (left.empty()) break;
        for (pid_t p : left) ::kill(p, SIGKILL);
        if (std::chrono::steady_clock::now() >= deadline) break;
        // Killed children come back as SIGCHLD soon; a short nap avoids spinning.
        ::usleep(1000);
    }
}

void handle_spawn(int sock, GuardState& st, const std::string& data, int* fds, int nfds) {
    Reader r{data, 1};
    std::string path = r.str();
    std::string cwd = r.str();
    std::uint32_t own_group = r.u32();
    std::uint32_t argc = r.u32();
    std::vector<std::string> args;
    for (std::uint32_t i = 0; r.ok && i < argc && i < 100000; ++i) args.push_back(r.str());
    std::uint32_t envc = r.u32();
    std::vector<std::string> env;
    for (std::uint32_t i = 0; r.ok && i < envc && i < 100000; ++i) env.push_back(r.str());
    std::int32_t reply[2] = {EINVAL, 0};
    if (r.ok && nfds == 3) {
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        detail::ExecPlan plan;
        plan.path = path.c_str();
        plan.argv = argv.data();
        plan.envp = envp.data();
        plan.cwd = cwd.empty() ? nullptr : cwd.c_str();
        plan.own_group = own_group != 0;
        for (int i = 0; i < 3; ++i) plan.fds[i] = fds[i];
        pid_t pid = -1;
        reply[0] = detail::spawn_child(plan, pid);
        if (reply[0] == 0) {
            st.running.insert(pid);
            reply[1] = pid;
        }
    }
    for (int i = 0; i < nfds; ++i) ::close(fds[i]);
    send_msg(sock, std::string(reinterpret_cast<char*>(reply), sizeof reply), nullptr, 0);
}

[[noreturn]] void guard_main(int sock) {
    // Started by hand or by mistake without the socket from its owner: nothing to guard.
    struct stat sock_stat {};
    if (::fstat(sock, &sock_stat) != 0 || !S_ISSOCK(sock_stat.st_mode)) ::_exit(2);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::setsid();  // out of our terminal's process group: Ctrl-C and hang-ups pass it by
    for (int s : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2})
        ::signal(s, SIG_IGN);
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    // Keep nothing else of the owner's open.
    ::syscall(SYS_close_range, kGuardSocketFd + 1, ~0U, 0);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &chld, nullptr);
    int sfd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);

    GuardState st;
    std::string data;
    for (;;) {
        pollfd pf[2] = {{sock, POLLIN, 0}, {sfd, POLLIN, 0}};
        int r = ::poll(pf, sfd >= 0 ? 2 : 1, sfd >= 0 ? -1 : 50);
        if (r < 0 && errno != EINTR) break;
        if (sfd >= 0 && (pf[1].revents & POLLIN)) {
            signalfd_siginfo si;
            while (::read(sfd, &si, sizeof si) > 0) {}
        }
        reap(st);
        if (pf[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            int fds[4];
            int nfds = 0;
            ssize_t n = recv_msg(sock, data, fds, nfds);
            if (n <= 0) {
                for (int i = 0; i < nfds; ++i) ::close(fds[i]);
                break;  // the owner closed the job or is gone
            }
            Reader rd{data, 1};
            switch (static_cast<std::uint8_t>(data[0])) {
                case kSpawn:
                    handle_spawn(sock, st, data, fds, nfds);
                    nfds = 0;
                    break;
                case kStatus: {
                    pid_t pid = static_cast<pid_t>(rd.u32());
                    reap(st);
                    std::int32_t reply[2] = {-1, 0};
                    if (st.running.count(pid)) reply[0] = 0;
                    else if (auto it = st.exited.find(pid); it != st.exited.end()) reply[0] = 1, reply[1] = it->second;
                    send_msg(sock, std::string(reinterpret_cast<char*>(reply), sizeof reply), nullptr, 0);
                    break;
                }
                case kKill: {
                    pid_t pid = static_cast<pid_t>(rd.u32());
                    std::uint32_t group = rd.u32();
                    // Only a child we started and have not reaped: its pid cannot be reused.
                    std::int32_t ok = st.running.count(pid) ? 1 : 0;
                    if (ok) {
                        if (group) ::kill(-pid, SIGKILL);
                        ::kill(pid, SIGKILL);
                    }
                    send_msg(sock, std::string(reinterpret_cast<char*>(&ok), sizeof ok), nullptr, 0);
                    break;
                }
                default:
                    break;
            }
            for (int i = 0; i < nfds; ++i) ::close(fds[i]);
        }
    }
    kill_everything(st);
    ::_exit(0);
}

// Runs before main in every executable that links this file: a guard never reaches
// the program's own start-up.
void guard_entry(int argc, char** argv, char**) {
    if (argc >= 2 && std::strcmp(argv[1], kGuardFlag) == 0) guard_main(kGuardSocketFd);
}
__attribute__((section(".init_array"), used)) void (*kl_job_guard_entry)(int, char**, char**) = guard_entry;

}  // namespace

bool is_job_guard_invocation(int argc, char** argv) { return argc >= 2 && std::strcmp(argv[1], kGuardFlag) == 0; }

// ---------------------------------------------------------------- the owner side

struct Job::Impl {
    struct Spawned {
        pid_t pid;
        bool group;
        unsigned long long start;
    };
    pid_t guard = -1;
    int sock = -1;
    bool closed = false;
    std::mutex mu;  // one request/reply at a time; guards the fields above and below
    std::vector<Spawned> spawned;

    // The guard ended before we closed the job (killed by someone). It is looked at
    // without reaping it: while it is our zombie, neither its pid nor the id of the
    // session it led can be reused, so that session still names exactly the job.
    bool guard_gone() const {
        if (guard <= 0) return false;
        siginfo_t si{};
        return ::waitid(P_PID, static_cast<id_t>(guard), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == guard;
    }

    static bool still_runs(const Spawned& s, const std::unordered_map<pid_t, ProcStat>& procs) {
        auto it = procs.find(s.pid);
        return it != procs.end() && it->second.state != 'Z' && it->second.start == s.start;
    }

    std::vector<Spawned> spawned_copy() {
        std::lock_guard l(mu);
        return spawned;
    }

    // Whether a process we started still runs, asked of the system instead of the guard.
    bool runs_without_guard(pid_t pid) {
        auto procs = all_processes();
        for (const auto& s : spawned_copy())
            if (s.pid == pid) return still_runs(s, procs);
        return false;
    }

    // With the guard gone, we end the job's processes ourselves: what we started (checked
    // by start time), everything below it, and everything left in the guard's session.
    void end_without_guard(std::optional<pid_t> only = std::nullopt) {
        auto mine = spawned_copy();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            auto procs = all_processes();
            std::set<pid_t> targets;
            for (const auto& s : mine) {
                if ((only && s.pid != *only) || !still_runs(s, procs)) continue;
                targets.insert(s.pid);
                for (pid_t d : descendants_of(s.pid, procs)) targets.insert(d);
                if (s.group) ::kill(-s.pid, SIGKILL);
            }
            if (!only)
                for (const auto& [pid, st] : procs)
                    if (st.session == guard && st.state != 'Z') targets.insert(pid);
            if (targets.empty()) return;
            for (pid_t p : targets) ::kill(p, SIGKILL);
            if (std::chrono::steady_clock::now() >= deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Sends a request and waits for its reply; false when the guard is gone.
    bool call(const std::string& req, const int* fds, int nfds, std::string& reply) {
        std::lock_guard l(mu);
        if (closed || sock < 0) return false;
        if (!send_msg(sock, req, fds, nfds)) return false;
        int got[4];
        int ngot = 0;
        ssize_t n = recv_msg(sock, reply, got, ngot);
        for (int i = 0; i < ngot; ++i) ::close(got[i]);
        return n > 0;
    }

    void close_now() {
        bool orphaned;
        {
            std::lock_guard l(mu);
            if (closed) return;
            closed = true;
            orphaned = guard_gone();
            if (sock >= 0) {
                ::shutdown(sock, SHUT_RDWR);
                ::close(sock);
                sock = -1;
            }
        }
        if (orphaned) end_without_guard();
        if (guard <= 0) return;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(12);
        for (;;) {
            int st;
            pid_t r = ::waitpid(guard, &st, WNOHANG);
            if (r == guard || (r < 0 && errno == ECHILD)) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(guard, SIGKILL);
                ::waitpid(guard, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
};

namespace {

class JobProcess : public detail::ChildBase {
  public:
    JobProcess(std::shared_ptr<Job::Impl> job, pid_t pid, bool group, int out, int err)
        : ChildBase(pid, group, out, err), job_(std::move(job)) {}
    void kill() override {
        std::string req(1, static_cast<char>(kKill)), reply;
        put_u32(req, static_cast<std::uint32_t>(pid_));
        put_u32(req, group_ ? 1 : 0);
        killed_ = true;
        // No guard to ask: end it and what it started ourselves.
        if (!job_->call(req, nullptr, 0, reply)) job_->end_without_guard(pid_);
    }

  private:
    // Asks the guard (the parent); without one, the system.
    void check_ended() override {
        {
            std::lock_guard l(mu_);
            if (code_) return;
        }
        std::string req(1, static_cast<char>(kStatus)), reply;
        put_u32(req, static_cast<std::uint32_t>(pid_));
        std::optional<int> code;
        bool unknown = false;  // not ours to wait for: what waitpid says with ECHILD
        if (!job_->call(req, nullptr, 0, reply) || reply.size() < 8) {
            // Its real exit status went to whoever reaped it; a kill of ours is what we know.
            if (!job_->runs_without_guard(pid_)) {
                code = killed_ ? 128 + SIGKILL : -1;
                unknown = !killed_;
            }
        } else {
            std::int32_t v[2];
            std::memcpy(v, reply.data(), sizeof v);
            if (v[0] == 1) code = v[1];
            else if (v[0] == -1) code = -1, unknown = true;  // unknown to the guard
        }
        std::lock_guard l(mu_);
        if (code) code_ = code;
        if (unknown) wait_error_ = std::strerror(ECHILD);
    }

    std::shared_ptr<Job::Impl> job_;
    std::atomic<bool> killed_{false};
};

}  // namespace

Job::Job(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Job::~Job() { close(); }

pid_t Job::guard_pid() const { return impl_->guard; }

void Job::close() { impl_->close_now(); }

Result<std::unique_ptr<Job>> Job::create() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return make_error(std::strerror(errno));
    // The small guard executable beside us when there is one; else our own program.
    std::string guard_exe = "/proc/self/exe";
    {
        char buf[4096];
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n > 0) {
            std::string dir(buf, static_cast<std::size_t>(n));
            dir.erase(dir.rfind('/') + 1);
            std::string candidate = dir + "kl-job-guard";
            if (::access(candidate.c_str(), X_OK) == 0) guard_exe = candidate;
        }
    }
    char flag[32];
    std::snprintf(flag, sizeof flag, "%s", kGuardFlag);
    char name[] = "kl-job-guard";
    char* argv[] = {name, flag, nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
        if (sv[1] == kGuardSocketFd) {
            ::fcntl(kGuardSocketFd, F_SETFD, 0);
        } else if (::dup2(sv[1], kGuardSocketFd) < 0) {
            ::_exit(127);
        }
        ::execve(guard_exe.c_str(), argv, environ);
        ::_exit(127);
    }
    int fork_errno = errno;
    ::close(sv[1]);
    if (pid < 0) {
        ::close(sv[0]);
        return make_error(std::strerror(fork_errno));
    }
    auto impl = std::make_shared<Impl>();
    impl->guard = pid;
    impl->sock = sv[0];
    return std::unique_ptr<Job>(new Job(std::move(impl)));
}

Result<std::unique_ptr<Process>> Job::start(const ProcessSpec& spec) {
    auto impl = impl_;
    auto path = detail::resolve_program(spec.program);
    if (!path) return make_error(std::strerror(ENOENT));
    std::string req(1, static_cast<char>(kSpawn));
    put_str(req, *path);
    put_str(req, spec.cwd);
    put_u32(req, spec.own_group ? 1 : 0);
    put_u32(req, static_cast<std::uint32_t>(spec.args.size() + 1));
    put_str(req, spec.program);
    for (const auto& a : spec.args) put_str(req, a);
    auto env = detail::merged_environment(spec.env_add);
    put_u32(req, static_cast<std::uint32_t>(env.size()));
    for (const auto& e : env) put_str(req, e);
    if (req.size() > kMaxMessage) return make_error(std::strerror(E2BIG));
    int fds[3], parent_ends[3];
    if (auto prepared = detail::prepare_fds(spec, fds, parent_ends); !prepared) return make_error(prepared.error());
    std::string reply;
    bool ok = impl->call(req, fds, 3, reply);
    for (int i = 0; i < 3; ++i) {
        if (fds[i] > 2) ::close(fds[i]);
    }
    std::int32_t v[2] = {EPIPE, 0};
    if (ok && reply.size() >= sizeof v) std::memcpy(v, reply.data(), sizeof v);
    if (!ok || v[0] != 0) {
        for (int i = 0; i < 3; ++i)
            if (parent_ends[i] >= 0) ::close(parent_ends[i]);
        return make_error(std::strerror(v[0] ? v[0] : EPIPE));
    }
    pid_t pid = static_cast<pid_t>(v[1]);
    // Still the guard's unreaped child here, so this start time is its own.
    if (auto st = proc_stat(pid)) {
        std::lock_guard l(impl->mu);
        impl->spawned.push_back({pid, spec.own_group, st->start});
    }
    return std::unique_ptr<Process>(
        std::make_unique<JobProcess>(impl, pid, spec.own_group, parent_ends[1], parent_ends[2]));
}

}  // namespace kl::platform
