#pragma once
// Kill-on-close job: every process started in it, and everything those start, ends
// when the job is closed AND when our process dies in any way (SIGKILL included).
//
// How: a small guard process (this same executable run with a hidden first argument,
// handled before main) is a child subreaper (PR_SET_CHILD_SUBREAPER) and forks the
// job's processes itself, so orphaned descendants come back to it. It holds one end of
// a socket pair whose other end only we hold (close-on-exec, never inherited). When
// that end closes -- close(), destruction, or our death by any signal -- the guard kills
// every process whose parent chain reaches it, repeats until none is left, and exits.
// A death signal (PR_SET_PDEATHSIG) is not used: it reaches only the direct child and
// fires when the creating thread ends.
#include <sys/types.h>

#include <memory>
#include <string>

#include "core/platform/process.h"

namespace kl::platform {

class Job {
  public:
    // Starts the guard.
    static Result<std::unique_ptr<Job>> create();
    ~Job();  // closes
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Starts a process inside the job (spec as for start_process). Its Process can
    // kill, wait and report the exit code like a direct child.
    Result<std::unique_ptr<Process>> start(const ProcessSpec& spec);

    // Ends every process of the job and waits (bounded, a few seconds) until the guard
    // has seen them all gone. Idempotent; callable from any thread.
    void close();

    pid_t guard_pid() const;
    struct Impl;

  private:
    explicit Job(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;  // shared with the processes it started
};

// Entry of the guard: true when argv asks for it (the caller must then not return to
// normal start-up). Called automatically before main in every executable that links
// the job code; exposed for tests.
bool is_job_guard_invocation(int argc, char** argv);

}  // namespace kl::platform
