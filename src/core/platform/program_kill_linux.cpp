/*
 * Goes through /proc once, noting the parent of each process of this user and picking as roots
 * those whose executable or script is wanted. The set of roots then grows downwards through the
 * parent map, and everything in it gets SIGKILL. Wanted paths and found paths both pass through
 * canonical_text, so a program given through a link still matches.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include "core/platform/program_kill.h"

namespace kl::platform {
namespace fs = std::filesystem;

namespace {

std::string canonical_text(const fs::path& p) {
    std::error_code ec;
    auto c = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal().string() : c.string();
}

// Parent pid from /proc/<pid>/stat (the field after the command name's closing ')').
int parent_of(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string s;
    std::getline(in, s);
    // The command name may itself hold blanks and ')', so the last ')' counts: "12 (a) b) S 7 1"
    // gives 7. A result of 0 names no listed process, so it links to no tree.
    auto close = s.rfind(')');
    if (close == std::string::npos || close + 4 > s.size()) return 0;
    // ") S ppid ..."
    std::size_t at = close + 2;
    at = s.find(' ', at);
    if (at == std::string::npos) return 0;
    try {
        return std::stoi(s.substr(at + 1));
    } catch (...) {
        return 0;
    }
}

// argv[0] and argv[1] of a process.
std::pair<std::string, std::string> first_args(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
    std::string a0, a1;
    std::getline(in, a0, '\0');
    std::getline(in, a1, '\0');
    return {a0, a1};
}

}  // namespace

int kill_program_instances(const std::vector<fs::path>& programs) {
    std::set<std::string> wanted;
    for (const auto& p : programs) wanted.insert(canonical_text(p));
    const uid_t me = ::getuid();
    const int self = ::getpid();

    std::map<int, int> parent;  // pid -> ppid, processes of ours
    std::set<int> roots;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        int pid = std::stoi(name);
        // Left out of both the map and the roots, this process survives even when a wanted program
        // started it.
        if (pid == self) continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != me) continue;
        parent[pid] = parent_of(name);
        std::error_code e2;
        fs::path exe = fs::read_symlink(it->path() / "exe", e2);
        bool match = !e2 && wanted.count(canonical_text(exe));
        if (!match) {
            // A script: the kernel starts its interpreter with the script's path next.
            auto [a0, a1] = first_args(name);
            if (!a1.empty() && a1[0] == '/') match = wanted.count(canonical_text(a1)) != 0;
        }
        if (match) roots.insert(pid);
    }
    // The trees below the matches.
    std::set<int> doomed = roots;
    // One pass is not enough, as the map runs by pid and a child can have the lower one. With root
    // 900, 50 started by 900 and 40 started by 50, the first pass adds 50 and the second adds 40.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parent)
            if (!doomed.count(pid) && doomed.count(ppid)) grew = doomed.insert(pid).second || grew;
    }
    for (int pid : doomed) ::kill(pid, SIGKILL);
    return static_cast<int>(roots.size());
}

}  // namespace kl::platform
