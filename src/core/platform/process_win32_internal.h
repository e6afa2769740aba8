#pragma once
// Windows launching shared between the direct launcher and the job.
#include <mutex>
#include <optional>

#include "core/platform/process.h"
#include "core/platform/win32_internal.h"

namespace kl::platform::detail {

// The command line of `program` and `args` by the rules the C runtime's argument parser
// reads back (CommandLineToArgvW): quotes around an argument with a blank, a tab or a
// quote (or an empty one), a backslash run doubled before a quote.
std::wstring windows_command_line(const std::string& program, const std::vector<std::string>& args);

// Starts the process of `spec` without a console window (CREATE_NO_WINDOW), input from
// NUL, suspended when asked; on success the process and thread handles and the parent's
// read ends (descriptors, -1 when not piped).
struct Launched {
    win32::Handle process, thread;
    DWORD pid = 0;
    int out = -1, err = -1;
};
Result<Launched> launch(const ProcessSpec& spec, bool suspended);

// A started child held by its process handle.
class WinChild : public Process {
  public:
    explicit WinChild(Launched l)
        : h_(std::move(l.process)), pid_(static_cast<pid_t>(l.pid)), out_(l.out), err_(l.err) {}
    ~WinChild() override;
    pid_t pid() const override { return pid_; }
    void kill() override;
    bool wait_for(std::chrono::milliseconds limit) override;
    int wait() override;
    std::optional<int> exit_code() override;
    Result<std::optional<int>> try_wait() override;
    int stdout_fd() const override { return out_; }
    int stderr_fd() const override { return err_; }
    HANDLE handle() const { return h_.get(); }

  private:
    win32::Handle h_;
    pid_t pid_;
    int out_, err_;
    std::mutex mu_;
    std::optional<int> code_;
};

}  // namespace kl::platform::detail
