/*
 * Starts child processes through CreateProcessW and collects their exit codes and output. launch
 * finds the program, prepares three standard handles, quotes the command line and merges the
 * environment; start_process wraps the result in a WinChild, which caches the exit code under mu_.
 * run_capture has the child start suspended so that it enters a job object before running any
 * code. It then reads both pipes on separate threads and terminates the job before joining them,
 * because a read ends only when the last writer is gone.
 */
#include <fcntl.h>
#include <io.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "core/platform/process.h"
#include "core/platform/process_win32_internal.h"

namespace kl::platform {
namespace fs = std::filesystem;
using win32::Handle;

// The descriptor keeps owning the handle, so nothing is closed here. When the last write end of a
// pipe closes, ReadFile fails, which ends the loop just as a read of 0 bytes does.
std::string read_all(int fd) {
    HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    std::string out;
    char buf[8192];
    DWORD n = 0;
    while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    return out;
}

static bool is_file(const fs::path& p) {
    DWORD a = ::GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<std::string> find_on_path(const std::string& name) {
    if (name.empty()) return std::nullopt;
    fs::path n = win32::widen(name);
    // Without an extension the system's executable extensions are tried, as the shell does.
    std::vector<std::wstring> exts = {L""};
    if (!n.has_extension()) {
        // The bare name itself is no longer a candidate once these replace the empty suffix. A
        // name such as "tool.v2" counts as having an extension and is tried only as it stands.
        exts = {L".exe", L".com", L".bat", L".cmd"};
    }
    // Tries every suffix in one folder before the caller moves on, so tool.bat in an earlier PATH
    // folder wins over tool.exe in a later one.
    auto try_dir = [&](const fs::path& dir) -> std::optional<std::string> {
        for (const auto& e : exts) {
            fs::path cand = dir / n;
            cand += e;
            if (is_file(cand)) return win32::narrow(cand.wstring());
        }
        return std::nullopt;
    };
    // A name with a separator or a drive colon is already a path: joined to an empty folder it
    // stays unchanged, and PATH is not consulted.
    if (name.find_first_of("/\\:") != std::string::npos) return try_dir(fs::path());
    wchar_t buf[32768];
    DWORD len = ::GetEnvironmentVariableW(L"PATH", buf, 32768);
    // The call returns 0 when PATH is unset and the needed size when the buffer is too small; both
    // leave the path empty and the search finds nothing.
    std::wstring path = len && len < 32768 ? std::wstring(buf, len) : std::wstring();
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(L';', start);
        if (end == std::wstring::npos) end = path.size();
        std::wstring dir = path.substr(start, end - start);
        // An entry may be wrapped in quotes, which are not part of the folder name and would make
        // the absolute test fail.
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        // Only absolute entries: a relative one would depend on our working folder.
        if (!dir.empty() && fs::path(dir).is_absolute()) {
            if (auto hit = try_dir(dir)) return hit;
        }
        start = end + 1;
    }
    return std::nullopt;
}

namespace detail {

static void append_quoted(std::wstring& cmd, const std::wstring& arg) {
    // Backslashes alone need no quoting, because they are special only in front of a quote;
    // C:\dir\x passes through unchanged.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        cmd += arg;
        return;
    }
    cmd += L'"';
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            cmd.append(backslashes * 2, L'\\');  // they come before the closing quote
            break;
        }
        if (arg[i] == L'"') {
            cmd.append(backslashes * 2 + 1, L'\\');
        } else {
            cmd.append(backslashes, L'\\');
        }
        cmd += arg[i];
    }
    cmd += L'"';
}

std::wstring windows_command_line(const std::string& program, const std::vector<std::string>& args) {
    std::wstring cmd;
    append_quoted(cmd, win32::widen(program));
    for (const auto& a : args) {
        cmd += L' ';
        append_quoted(cmd, win32::widen(a));
    }
    return cmd;
}

// Our environment with `add` set (names compare without case, as the system does),
// as the block CreateProcessW takes.
static std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& add) {
    // Besides matching Path with PATH, this order leaves the finished block sorted by name without
    // regard to case, the order Windows expects.
    auto less = [](const std::wstring& a, const std::wstring& b) { return ::_wcsicmp(a.c_str(), b.c_str()) < 0; };
    std::map<std::wstring, std::wstring, decltype(less)> vars(less);
    if (wchar_t* env = ::GetEnvironmentStringsW()) {
        for (const wchar_t* e = env; *e; e += std::wcslen(e) + 1) {
            std::wstring s = e;
            auto eq = s.find(L'=', 1);  // "=C:=C:\dir" entries start with '='
            if (eq == std::wstring::npos) continue;
            vars.emplace(s.substr(0, eq), s.substr(eq + 1));
        }
        ::FreeEnvironmentStringsW(env);
    }
    // Assignment replaces the value but keeps the existing key's spelling: adding PATH when we
    // have Path changes the value stored under Path.
    for (const auto& [k, v] : add) vars[win32::widen(k)] = win32::widen(v);
    std::wstring block;
    for (const auto& [k, v] : vars) {
        block += k + L"=" + v;
        block += L'\0';
    }
    // Each entry ends in its own null, and this extra one ends the block, as in A=1, null, B=2,
    // null, null.
    block += L'\0';
    return block;
}

static Handle inheritable_copy(HANDLE h) {
    HANDLE dup = nullptr;
    // The handle list in launch takes only inheritable handles, and our standard handle may not be
    // one, so a copy is made. With no usable handle the result is empty and launch falls back to
    // NUL.
    if (!h || h == INVALID_HANDLE_VALUE ||
        !::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return Handle();
    return Handle(dup);
}

static Handle open_null(bool write) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return Handle(::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                OPEN_EXISTING, 0, nullptr));
}

Result<Launched> launch(const ProcessSpec& spec, bool suspended) {
    auto path = find_on_path(spec.program);
    if (!path) return make_error(win32::error_text(ERROR_FILE_NOT_FOUND));
    Handle child[3];
    int parent_ends[3] = {-1, -1, -1};
    // The read ends are plain descriptors that nothing owns until WinChild takes them, so each
    // failure from here on must close them. The error code is passed in already read, so these
    // closes cannot overwrite it.
    auto fail = [&](DWORD e) -> Error {
        for (int& fd : parent_ends)
            if (fd >= 0) ::_close(fd);
        return make_error(win32::error_text(e));
    };
    child[0] = open_null(false);
    if (!child[0]) return fail(::GetLastError());
    Output modes[2] = {spec.out, spec.err};
    DWORD std_ids[2] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 2; ++i) {
        switch (modes[i]) {
            case Output::Inherit:
                child[i + 1] = inheritable_copy(::GetStdHandle(std_ids[i]));
                if (!child[i + 1]) child[i + 1] = open_null(true);
                break;
            case Output::Null:
                child[i + 1] = open_null(true);
                break;
            case Output::Pipe: {
                HANDLE r = nullptr, w = nullptr;
                SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
                if (!::CreatePipe(&r, &w, &sa, 0)) return fail(::GetLastError());
                ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
                child[i + 1] = Handle(w);
                // On success the descriptor owns r, and _close releases both. On failure r is
                // still ours and is closed by hand.
                parent_ends[i + 1] = ::_open_osfhandle(reinterpret_cast<intptr_t>(r), _O_RDONLY | _O_BINARY);
                if (parent_ends[i + 1] < 0) {
                    ::CloseHandle(r);
                    return fail(ERROR_TOO_MANY_OPEN_FILES);
                }
                break;
            }
        }
        if (!child[i + 1]) return fail(::GetLastError());
    }
    // Only these three handles reach the child: a pipe end of a child started at the
    // same time by another thread must not, or that pipe would never see its end.
    HANDLE list[3] = {child[0].get(), child[1].get(), child[2].get()};
    std::size_t n_list = 3;
    if (list[2] == list[1]) n_list = 2;
    SIZE_T attr_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    // The first call only reports the size needed. The buffer has to stay alive until
    // CreateProcessW has used it.
    std::vector<char> attr_buf(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return fail(::GetLastError());
    // Declared after attr_buf, so on every return the list is deleted before its memory goes away.
    struct AttrGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~AttrGuard() { ::DeleteProcThreadAttributeList(a); }
    } attr_guard{attrs};
    // The attribute stores a pointer to `list`, not a copy, so the array must outlive the
    // CreateProcessW call.
    if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, n_list * sizeof(HANDLE),
                                     nullptr, nullptr))
        return fail(::GetLastError());

    STARTUPINFOEXW si{};
    // The size is that of the extended structure, matching EXTENDED_STARTUPINFO_PRESENT below,
    // which makes the system read the attribute list.
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = child[0].get();
    si.StartupInfo.hStdOutput = child[1].get();
    si.StartupInfo.hStdError = child[2].get();
    si.lpAttributeList = attrs;

    std::wstring app = win32::widen(*path);
    // The child sees the program name as the caller wrote it in its first argument, while `app`
    // decides which file runs.
    std::wstring cmd = windows_command_line(spec.program, spec.args);
    std::wstring env = environment_block(spec.env_add);
    std::wstring cwd = win32::widen(spec.cwd);
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (spec.own_group) flags |= CREATE_NEW_PROCESS_GROUP;
    if (suspended) flags |= CREATE_SUSPENDED;
    // A batch file runs through cmd.exe, which the system starts for it by name.
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, so it gets a mutable buffer. Handle
    // inheritance must be TRUE for the handle list to apply.
    if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, env.data(),
                          cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi))
        return fail(::GetLastError());
    Launched l;
    l.process = Handle(pi.hProcess);
    l.thread = Handle(pi.hThread);
    l.pid = pi.dwProcessId;
    l.out = parent_ends[1];
    l.err = parent_ends[2];
    return l;
}

// Closes only the read ends; a child that is still running is not terminated.
WinChild::~WinChild() {
    if (out_ >= 0) ::_close(out_);
    if (err_ >= 0) ::_close(err_);
}

void WinChild::kill() {
    // Ends this one process, which then reports exit code 1; processes it started are not touched
    // here.
    std::lock_guard l(mu_);
    if (code_) return;
    ::TerminateProcess(h_.get(), 1);
}

bool WinChild::wait_for(std::chrono::milliseconds limit) {
    // INFINITE is the largest DWORD, so longer limits are cut to one below it and never turn into
    // an endless wait. Negative limits become 0, a single look.
    DWORD ms = limit.count() >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(std::max<long long>(limit.count(), 0));
    if (::WaitForSingleObject(h_.get(), ms) != WAIT_OBJECT_0) return false;
    return exit_code().has_value();
}

int WinChild::wait() {
    ::WaitForSingleObject(h_.get(), INFINITE);
    return exit_code().value_or(-1);
}

std::optional<int> WinChild::exit_code() {
    std::lock_guard l(mu_);
    if (code_) return code_;
    // The handle is asked first because GetExitCodeProcess gives 259 for a running process, which
    // is also a code a process may exit with.
    if (::WaitForSingleObject(h_.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD c = 0;
    // Codes above the int range turn negative: 0xC0000005 reads as -1073741819. A failed query is
    // stored as -1 and is not repeated.
    code_ = ::GetExitCodeProcess(h_.get(), &c) ? static_cast<int>(c) : -1;
    return code_;
}

Result<std::optional<int>> WinChild::try_wait() {
    std::lock_guard l(mu_);
    if (code_) return code_;
    DWORD state = ::WaitForSingleObject(h_.get(), 0);
    if (state == WAIT_TIMEOUT) return std::optional<int>();
    if (state == WAIT_FAILED) return make_error(win32::last_error_text());
    DWORD c = 0;
    // Unlike exit_code, a failure here stores nothing, so a later call asks again.
    if (!::GetExitCodeProcess(h_.get(), &c)) return make_error(win32::last_error_text());
    code_ = static_cast<int>(c);
    return code_;
}

}  // namespace detail

Result<std::unique_ptr<Process>> start_process(const ProcessSpec& spec) {
    auto l = detail::launch(spec, false);
    if (!l) return make_error(l.error());
    return std::unique_ptr<Process>(std::make_unique<detail::WinChild>(std::move(*l)));
}

Result<Capture> run_capture(ProcessSpec spec, std::chrono::milliseconds limit) {
    spec.out = Output::Pipe;
    spec.err = Output::Pipe;
    spec.own_group = true;
    // A job of its own, so the query and everything it started end together.
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    // Without a job the query still runs. With one, the limit makes the system kill its members
    // when the last job handle closes, which also happens when our process dies.
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
        info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info);
    }
    // Started suspended, since a running child could start a process of its own before it was
    // assigned, and that process would stay outside the job.
    auto l = detail::launch(spec, true);
    if (!l) return make_error(l.error());
    if (job) ::AssignProcessToJobObject(job.get(), l->process.get());
    ::ResumeThread(l->thread.get());
    detail::WinChild p(std::move(*l));
    Capture c;
    // One thread per pipe, so a full error pipe cannot stall a query whose output we are reading.
    // Each thread fills its own string, and both are joined before `c` is used further.
    std::thread err_reader([&] { c.err = read_all(p.stderr_fd()); });
    std::thread out_reader([&] { c.out = read_all(p.stdout_fd()); });
    if (!p.wait_for(limit)) {
        c.timed_out = true;
        p.kill();
    }
    // What the query started may still hold the pipes: end it with the query.
    if (job) ::TerminateJobObject(job.get(), 1);
    out_reader.join();
    err_reader.join();
    // TerminateProcess can return before the process is gone, so the code is taken only after a
    // full wait.
    c.exit_code = p.wait();
    // A query that ended by itself with 0 right at the limit keeps that code, so it is replaced to
    // agree with timed_out.
    if (c.timed_out && c.exit_code == 0) c.exit_code = -1;
    return c;
}

}  // namespace kl::platform
