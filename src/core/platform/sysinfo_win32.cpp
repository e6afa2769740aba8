/*
 * Gathers process, adapter, memory, CPU and GPU figures, partly by running PowerShell scripts and
 * partly by direct Win32 calls. On the PowerShell path, powershell() runs a script from
 * windows_form, and both its success flag and its text go to the parser for that script, which can
 * so tell a failed run from an empty answer. The Win32 memory and CPU time calls report failure as
 * an error with the system's text, while the CPU count falls back to a second source.
 */
#include <algorithm>
#include <chrono>
#include <ctime>

#include "core/platform/powershell_output.h"
#include "core/platform/process.h"
#include "core/platform/sysinfo.h"
#include "core/platform/text.h"
#include "core/platform/win32_internal.h"
#include "core/platform/windows_form.h"

// The system queries through PowerShell and CIM; the roots are not used here.
namespace kl::platform {
namespace {

struct QueryOutput {
    bool ok = false;
    std::string text;
};

// PowerShell without a console window, standard output as UTF-8 text, trimmed.
QueryOutput powershell(const char* script, bool non_interactive) {
    ProcessSpec s;
    s.program = "powershell";
    s.args = {"-NoProfile"};
    if (non_interactive) s.args.push_back("-NonInteractive");
    s.args.push_back("-Command");
    s.args.push_back(script);
    auto c = run_capture(s, std::chrono::minutes(2));
    if (!c || !c->succeeded()) return {};
    return {true, trim(lossy_utf8(c->out))};
}

}  // namespace

std::vector<ProcessRecord> list_processes(const SysRoots&) {
    auto q = powershell(windows_form::kProcessQuery, false);
    return windows_form::parse_process_output(q.ok, q.text);
}

std::vector<std::string> video_adapter_names(const SysRoots&) {
    auto q = powershell(windows_form::kAdapterQuery, true);
    return windows_form::parse_adapter_output(q.ok, q.text);
}

bool gpu_rendering_available(const SysRoots&) { return true; }

Result<MemoryFigures> memory_figures(const SysRoots&) {
    MEMORYSTATUSEX m{};
    // The call fails unless the structure's size is filled in beforehand.
    m.dwLength = sizeof m;
    if (!::GlobalMemoryStatusEx(&m)) return make_error(win32::last_error_text());
    MemoryFigures f;
    f.total_kib = m.ullTotalPhys / 1024;
    f.free_kib = m.ullAvailPhys / 1024;
    f.virtual_total_kib = m.ullTotalPageFile / 1024;
    f.virtual_free_kib = m.ullAvailPageFile / 1024;
    return f;
}

Result<MemoryStatus> memory_status(const SysRoots&) {
    auto q = powershell(windows_form::kMemoryQuery, true);
    auto m = windows_form::parse_memory_output(q.ok, q.text);
    if (!m) return make_error("the memory query gave no answer");
    return *m;
}

std::string local_time_text() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_s(&tm, &t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

Result<CpuTimes> read_cpu_times(const SysRoots&) {
    FILETIME idle, kernel, user;
    if (!::GetSystemTimes(&idle, &kernel, &user)) return make_error(win32::last_error_text());
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    auto v = [](const FILETIME& f) { return (static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    // Kernel time includes the idle time.
    CpuTimes t;
    // With idle 70, kernel 80 and user 20, the total is 100 and busy is 30; adding idle to the
    // total would count it twice.
    t.total = v(kernel) + v(user);
    t.busy = t.total - v(idle);
    return t;
}

std::uint64_t gpu_load_percent(const SysRoots&, bool) {
    auto q = powershell(windows_form::kGpuLoadQuery, true);
    return windows_form::parse_gpu_load_output(q.ok, q.text);
}

int usable_cpu_count() {
    DWORD_PTR mine = 0, system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &mine, &system) && mine != 0) {
        int n = 0;
        // Each round clears the lowest set bit, so the mask 1011 takes three rounds and gives 3.
        for (; mine; mine &= mine - 1) ++n;
        return n;
    }
    // Reached when the mask call fails or gives 0, as Windows does for a process with threads in
    // several processor groups.
    DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace kl::platform
