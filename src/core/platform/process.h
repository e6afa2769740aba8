#pragma once
// Child processes without a console: started detached from our terminal (own process
// group, stdin from /dev/null), output inherited, piped or discarded.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/util/result.h"

namespace kl::platform {

enum class Output { Inherit, Pipe, Null };

struct ProcessSpec {
    // An absolute path, or a bare name looked up on PATH (like the system's own lookup).
    std::string program;
    std::vector<std::string> args;  // without argv[0]
    std::string cwd;                // empty: ours
    // Added to (or replacing in) our own environment.
    std::vector<std::pair<std::string, std::string>> env_add;
    Output out = Output::Inherit;
    Output err = Output::Inherit;
    // Own process group, so terminal signals (Ctrl-C) do not reach it and a time-limited
    // query can be killed together with what it started.
    bool own_group = true;
};

// A started child. Thread-safe for kill() against a wait in another thread.
class Process {
  public:
    virtual ~Process() = default;
    virtual pid_t pid() const = 0;
    // Sends SIGKILL (to its group when it has its own). No effect once it has ended.
    virtual void kill() = 0;
    // True when it ended within the limit (it is then reaped and exit_code() is set).
    virtual bool wait_for(std::chrono::milliseconds limit) = 0;
    // Waits without limit; returns exit_code().
    virtual int wait() = 0;
    // Exit code once ended: the code of a normal exit, 128 + signal number otherwise.
    virtual std::optional<int> exit_code() = 0;
    // Asks once without waiting: the exit code, nothing while it runs, or the system's
    // error text when the question fails (for example "No child processes" once someone
    // else has reaped it; exit_code() then reads -1).
    virtual Result<std::optional<int>> try_wait() = 0;
    // Read ends of piped output (owned by the Process; -1 when not piped).
    virtual int stdout_fd() const = 0;
    virtual int stderr_fd() const = 0;
};

// Starts a child we own directly; the error is the system's text (for example
// "No such file or directory").
Result<std::unique_ptr<Process>> start_process(const ProcessSpec& spec);

// A query process run to its end (or killed at its time limit).
struct Capture {
    bool timed_out = false;  // killed at the limit (exit_code is then not 0)
    int exit_code = -1;
    std::string out;  // raw bytes of standard output
    std::string err;  // raw bytes of standard error
    bool succeeded() const { return !timed_out && exit_code == 0; }
};

// Runs a query: output and error piped and collected, input from /dev/null, inside a
// kill-on-close job of its own; the query is killed when `limit` runs out, and what it
// started ends with it (also when our process dies meanwhile). An error only when it
// could not start.
Result<Capture> run_capture(ProcessSpec spec, std::chrono::milliseconds limit);

// Reads everything until end of file (retries on EINTR).
std::string read_all(int fd);

// The environment that lets a program load the shared libraries lying beside it in
// `folder` (Windows looks beside a program for its DLLs by itself): that folder first on
// the library search path, ahead of any search path we were given.
std::vector<std::pair<std::string, std::string>> library_folder_env(const std::string& folder);

// Absolute path of `name` on PATH (the first executable regular file), or nothing.
// A name containing '/' is returned as is when executable.
std::optional<std::string> find_on_path(const std::string& name);

}  // namespace kl::platform
