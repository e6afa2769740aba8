#pragma once
// POSIX launching shared between the direct launcher and the job guard.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/process.h"

namespace kl::platform::detail {

struct ExecPlan {
    const char* path = nullptr;
    char** argv = nullptr;
    char** envp = nullptr;
    const char* cwd = nullptr;
    bool own_group = true;
    int fds[3] = {-1, -1, -1};  // what becomes stdin, stdout, stderr
    int report_fd = -1;         // errno of a failed exec is written here
};

// In the forked child: set up and exec; never returns.
[[noreturn]] void exec_child(const ExecPlan& plan);
// Forks and execs the plan (its report_fd is made here). 0 with `pid` set once the exec went
// through; otherwise the errno of the fork or of the failed exec (that child is already reaped).
int spawn_child(ExecPlan plan, pid_t& pid);
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& add);
std::optional<std::string> resolve_program(const std::string& program);
int encode_status(int status);
// Child-side descriptors (stdin /dev/null; stdout/stderr per spec) and parent read ends.
Status prepare_fds(const ProcessSpec& spec, int fds[3], int parent_ends[3]);
void close_fds(int fds[3], int parent_ends[3]);

// The common part of a started child: owns the piped read ends and the exit code;
// waiting polls check_ended() with a nap growing from 1 to 20 ms.
class ChildBase : public Process {
  public:
    ChildBase(pid_t pid, bool group, int out, int err) : pid_(pid), group_(group), out_(out), err_(err) {}
    ~ChildBase() override;
    pid_t pid() const override { return pid_; }
    bool wait_for(std::chrono::milliseconds limit) override;
    int wait() override;
    std::optional<int> exit_code() override;
    Result<std::optional<int>> try_wait() override;
    int stdout_fd() const override { return out_; }
    int stderr_fd() const override { return err_; }

  protected:
    // Looks once whether the child ended; sets code_ (under mu_) when it did, and also
    // wait_error_ when the system could not tell.
    virtual void check_ended() = 0;
    pid_t pid_;
    bool group_;
    int out_, err_;
    std::mutex mu_;
    std::optional<int> code_;
    std::optional<std::string> wait_error_;
};

}  // namespace kl::platform::detail
