#include <io.h>

#include <thread>

#include "core/platform/job.h"
#include "core/platform/process_win32_internal.h"

// The system's own kill-on-close job object: every process assigned to it, and every
// process those start, ends when its last handle closes -- also when our process dies,
// since the system then closes our handles. No guard process is needed here.
namespace kl::platform {

struct Job::Impl {
    std::mutex mu;
    win32::Handle job;

    void close_now() {
        win32::Handle h;
        {
            std::lock_guard l(mu);
            h = std::move(job);
        }
        if (!h) return;
        ::TerminateJobObject(h.get(), 1);
        // Bounded wait until the system reports no process left in the job.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
            if (!::QueryInformationJobObject(h.get(), JobObjectBasicAccountingInformation, &info, sizeof info,
                                             nullptr) ||
                info.ActiveProcesses == 0 || std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
};

Job::Job(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Job::~Job() { close(); }

pid_t Job::guard_pid() const { return 0; }

void Job::close() { impl_->close_now(); }

Result<std::unique_ptr<Job>> Job::create() {
    win32::Handle h(::CreateJobObjectW(nullptr, nullptr));
    if (!h) return make_error(win32::last_error_text());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(h.get(), JobObjectExtendedLimitInformation, &info, sizeof info))
        return make_error(win32::last_error_text());
    auto impl = std::make_shared<Impl>();
    impl->job = std::move(h);
    return std::unique_ptr<Job>(new Job(std::move(impl)));
}

Result<std::unique_ptr<Process>> Job::start(const ProcessSpec& spec) {
    // Started suspended and assigned before it runs, so nothing it starts escapes the job.
    auto l = detail::launch(spec, true);
    if (!l) return make_error(l.error());
    bool assigned = false;
    {
        std::lock_guard lock(impl_->mu);
        assigned = impl_->job && ::AssignProcessToJobObject(impl_->job.get(), l->process.get());
    }
    if (!assigned) {
        std::string why = impl_->job ? win32::last_error_text() : "the job is closed";
        ::TerminateProcess(l->process.get(), 1);
        for (int fd : {l->out, l->err})
            if (fd >= 0) ::_close(fd);
        return make_error(why);
    }
    ::ResumeThread(l->thread.get());
    return std::unique_ptr<Process>(std::make_unique<detail::WinChild>(std::move(*l)));
}

bool is_job_guard_invocation(int, char**) { return false; }

}  // namespace kl::platform
