/*
 * Implements the functions of files.h on the Win32 API. Writers share write_all and pass failures
 * on as Win32 error codes, with 0 for success, which are turned into text only after handles are
 * closed and partial files deleted. The ownership check reads each entry's owner and access list
 * from the path up to its root, first as named and then with links resolved. Atomic writes fill
 * and flush a temporary file, close it, and then rename it with retries.
 */
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <fstream>

#include "core/platform/files.h"
#include "core/platform/text.h"
#include "core/platform/win32_internal.h"

namespace kl::platform {
namespace fs = std::filesystem;
using win32::Handle;

namespace {
// Shared by write_file_atomically and make_temp_script, across all threads.
std::atomic<unsigned> g_temp_counter{0};

DWORD write_all(HANDLE h, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // WriteFile takes a 32-bit count, so larger text goes out in pieces of at most 1 GiB: 2.5
        // GiB takes three calls. A bare cast would turn exactly 4 GiB into 0.
        DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD n = 0;
        if (!::WriteFile(h, p, chunk, &n, nullptr)) return ::GetLastError();
        // A success that wrote nothing would otherwise repeat forever.
        if (n == 0) return ERROR_WRITE_FAULT;
        p += n;
        left -= n;
    }
    return 0;
}
}  // namespace

// Returns 0 or the error of the last try. Only access-denied and sharing errors are retried, up to
// 101 tries with 100 pauses of 20 ms, so a lasting denial takes about two seconds to be reported.
DWORD replace_by_rename(const fs::path& from, const fs::path& to) {
    // A reader that has the file open at this moment makes the rename fail: wait for it
    // (briefly) instead of losing the write.
    for (int attempt = 0;; ++attempt) {
        // Without the replace flag an existing target makes the move fail; write-through holds the
        // return until the move has reached the disk.
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
        DWORD e = ::GetLastError();
        if ((e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) || attempt == 100) return e;
        ::Sleep(20);
    }
}

namespace {
bool sid_is(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type) != FALSE; }

// Accepts four owners: the current user, the Administrators group, the local system account and
// the installer service.
bool owner_is_trusted(PSID owner, PSID me) {
    if (::EqualSid(owner, me)) return true;
    if (sid_is(owner, WinBuiltinAdministratorsSid) || sid_is(owner, WinLocalSystemSid)) return true;
    // Windows' own files belong to its installer service.
    PSID installer = nullptr;
    bool match = false;
    // The conversion allocates the SID, which LocalFree must release; if it fails, the owner
    // counts as no match.
    if (::ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &installer)) {
        match = ::EqualSid(owner, installer);
        ::LocalFree(installer);
    }
    return match;
}

// Groups that hold every other user of the machine.
bool sid_is_everyone_else(PSID sid) {
    return sid_is(sid, WinWorldSid) || sid_is(sid, WinAuthenticatedUserSid) || sid_is(sid, WinBuiltinUsersSid) ||
           sid_is(sid, WinInteractiveSid);
}

// True when `path` is owned by us or the system and no other user's group may change it
// (a folder: replace or remove what it holds).
bool entry_is_ours(const fs::path& path, PSID me) {
    // `owner` and `dacl` point into `sd`, so neither may be used once `sd` is freed.
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return false;
    bool ok = owner && owner_is_trusted(owner, me);
    const bool folder = (::GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // On a folder the bits of FILE_WRITE_DATA and FILE_APPEND_DATA mean adding files and
    // subfolders, which leaves existing entries alone. They therefore count for files only, while
    // a folder is tested for the right to delete its children.
    const ACCESS_MASK change = DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL |
                               (folder ? FILE_DELETE_CHILD : FILE_WRITE_DATA | FILE_APPEND_DATA);
    // No list at all lets everyone in.
    if (ok && !dacl) ok = false;
    // A list that exists but is empty grants nothing, so it passes, unlike a missing one.
    for (DWORD i = 0; ok && dacl && i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
        // Inherit-only entries apply to children, not to this object. Deny entries are skipped as
        // well, so a matching allow entry counts even where a deny would cancel it.
        if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE || (ace->AceFlags & INHERIT_ONLY_ACE)) continue;
        auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
        // The SID is stored inside the entry itself, beginning at SidStart.
        PSID who = reinterpret_cast<PSID>(&allowed->SidStart);
        if ((allowed->Mask & change) && sid_is_everyone_else(who)) ok = false;
    }
    ::LocalFree(sd);
    return ok;
}

bool chain_is_ours(const fs::path& path, PSID me) {
    // Checks the entry before testing for the end, so the root is included: C:\a\b, C:\a, then
    // C:\.
    for (fs::path p = path;; p = p.parent_path()) {
        if (!entry_is_ours(p, me)) return false;
        if (!p.has_relative_path()) return true;
    }
}
}  // namespace

bool only_we_can_change(const fs::path& path) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    Handle own(token);
    // Receives the TOKEN_USER structure and the SID it points to, so `me` is valid only as long as
    // this buffer lives.
    alignas(TOKEN_USER) unsigned char buf[256];
    DWORD size = 0;
    if (!::GetTokenInformation(token, TokenUser, buf, sizeof buf, &size)) return false;
    PSID me = reinterpret_cast<TOKEN_USER*>(buf)->User.Sid;
    std::error_code ec;
    fs::path named = fs::absolute(path, ec).lexically_normal();
    if (ec || !chain_is_ours(named, me)) return false;
    // Fails when a link leads nowhere, and the answer is then false.
    fs::path target = fs::canonical(named, ec);
    return !ec && chain_is_ours(target, me);
}

Result<std::optional<std::string>> read_file_if_present(const fs::path& path) {
    // Full sharing lets other programs write, rename or delete the file while it is being read.
    Handle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
        DWORD e = ::GetLastError();
        // A missing folder counts as a missing file, as ENOENT does on POSIX.
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
        return make_error(win32::error_text(e));
    }
    std::string out;
    char buf[8192];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return make_error(win32::last_error_text());
        if (n == 0) break;
        out.append(buf, n);
    }
    return std::optional<std::string>(std::move(out));
}

Status write_file_atomically(const fs::path& path, const std::string& text) {
    fs::path tmp = path;
    tmp += kAtomicWriteMarker + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(g_temp_counter++);
    DWORD failure = 0;
    {
        // Opened without sharing, so the handle must be closed by the end of this block; the
        // rename would fail while it is open.
        Handle h(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!h) return make_error(win32::last_error_text());
        failure = write_all(h.get(), text);
        // Flushed before the rename so that the final name never refers to text still waiting in
        // the cache.
        if (!failure && !::FlushFileBuffers(h.get())) failure = ::GetLastError();
    }
    if (!failure) failure = replace_by_rename(tmp, path);
    if (failure) {
        ::DeleteFileW(tmp.c_str());
        return make_error(win32::error_text(failure));
    }
    return {};
}

Status append_line(const fs::path& path, const std::string& line) {
    // Append access without general write access makes the system place each write at the current
    // end of the file, even when others are appending.
    Handle h(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return make_error(win32::last_error_text());
    if (DWORD e = write_all(h.get(), line + "\n")) return make_error(win32::error_text(e));
    return {};
}

// Tries up to 100 names made from the prefix and a six-character suffix, and creates the first
// that is free.
Result<fs::path> make_temp_script(const fs::path& dir, const std::string& prefix, const std::string& body) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned long long seed = ::GetTickCount64() ^ (static_cast<unsigned long long>(::GetCurrentProcessId()) << 32);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix;
        // The counter moves on with each attempt, so calls made within the same clock tick still
        // get different seeds.
        seed += g_temp_counter++ * 0x9E3779B97F4A7C15ull + 1;
        // Writes `v` in base 62, lowest digit first, and pads with 'a' once it reaches 0: 63 gives
        // "bbaaaa".
        for (unsigned long long v = seed; suffix.size() < 6; v /= 62) suffix += kChars[v % 62];
        fs::path p = dir / (prefix + suffix);
        // CREATE_NEW: never an existing file; the folder's access rights apply (the user's own).
        Handle h(::CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!h) {
            // Only a name already taken is worth another try; an error such as a missing folder is
            // returned at once.
            if (::GetLastError() == ERROR_FILE_EXISTS) continue;
            return make_error(win32::last_error_text());
        }
        if (DWORD e = write_all(h.get(), body)) {
            // The file was opened without sharing, so it must be closed before it can be deleted.
            h.reset();
            ::DeleteFileW(p.c_str());
            return make_error(win32::error_text(e));
        }
        return p;
    }
    return make_error(win32::error_text(ERROR_FILE_EXISTS));
}

std::FILE* open_c_file(const fs::path& path, const char* mode) {
    return ::_wfopen(path.c_str(), win32::widen(mode).c_str());
}

}  // namespace kl::platform

namespace kl::platform {

// The "b" in both modes stops the C runtime from turning line feeds into CR LF pairs.
std::FILE* open_private_log(const fs::path& path, bool append) {
    // The profile folder's inherited rights keep the file private on Windows.
    return ::_wfopen(path.c_str(), append ? L"ab" : L"wb");
}

Status create_private_file(const fs::path& path, const std::string& text) {
    // With the reparse flag a link at `path` is not followed; CREATE_NEW then fails because the
    // name is taken.
    Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return make_error(win32::last_error_text());
    DWORD failure = write_all(h.get(), text);
    // Closes the file, which could not be deleted below while this unshared handle was open.
    h = Handle();
    if (failure) {
        ::DeleteFileW(path.c_str());
        return make_error(win32::error_text(failure));
    }
    return {};
}

}  // namespace kl::platform

// The system's random source (RtlGenRandom, exported by advapi32 under this name).
extern "C" __declspec(dllimport) BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

namespace kl::platform {

Result<std::string> random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    // Fills the whole buffer or fails, so no loop for partial results is needed.
    if (!SystemFunction036(raw.data(), static_cast<ULONG>(bytes))) return make_error("random source unavailable");
    return lower_hex(raw);
}

void make_private(const fs::path&) {}

}  // namespace kl::platform
