/*
 * Works out how the local server is to be started: its command-line arguments, the option that
 * turns thinking off, and the folder that holds its builds. The option depends on the help text of
 * the server at hand, because builds differ in what they accept. The folder search takes
 * candidates in order and accepts a build only when no other user can change it, as its program
 * will run with our rights.
 */
#include "core/llm/server_args.h"

#include <algorithm>
#include <system_error>

#include "core/env/folders.h"
#include "core/platform/files.h"
#include "core/platform/text.h"
#include "core/util/log.h"

namespace kl::llm {
namespace fs = std::filesystem;

// At least one thread, at most the usable CPUs: 8 wanted on 4 CPUs gives 4, and 0 wanted gives 1.
int server_threads(int usable_cpus, int wanted) { return std::max(1, std::min(wanted, usable_cpus)); }

std::vector<std::string> base_server_args(const std::string& model, int port, const std::string& host, int usable_cpus,
                                          int wanted_threads) {
    const int threads = server_threads(usable_cpus, wanted_threads);
    return {"-m",     model, "--ctx-size", "4096", "--port",    std::to_string(port),
            "--host", host,  "--temp",     "0.2",  "--threads", std::to_string(threads)};
}

// The line break keeps the two streams apart and also ends an option name that closes the first
// one, which reasoning_option relies on.
std::string help_text(const std::string& out, const std::string& err) {
    return platform::lossy_utf8(out) + "\n" + platform::lossy_utf8(err);
}

std::optional<std::vector<std::string>> reasoning_option(const std::string& help) {
    // The character after the name is part of the search, since a bare "--reasoning" would also
    // match "--reasoning-budget".
    for (const char* form : {"--reasoning ", "--reasoning\n", "--reasoning\r"})
        if (help.find(form) != std::string::npos) return std::vector<std::string>{"--reasoning", "off"};
    // With neither option in the help there is nothing to pass, as an unknown argument could keep
    // the server from starting.
    if (help.find("--reasoning-budget") == std::string::npos) return std::nullopt;
    std::vector<std::string> out;
    for (const char* form : {"--jinja ", "--jinja,", "--jinja\n", "--jinja\r"})
        if (help.find(form) != std::string::npos) {
            out.push_back("--jinja");
            break;
        }
    out.push_back("--reasoning-budget");
    out.push_back("0");
    return out;
}

std::vector<fs::path> base_dir_candidates(const std::optional<fs::path>& cwd, const std::optional<fs::path>& exe) {
    std::vector<fs::path> out;
    if (cwd) {
        const fs::path& c = *cwd;
        out = {c,
               c / "src-shell",
               c / "target" / "debug",
               c / "target" / "release",
               c / "src-shell" / "target" / "debug",
               c / "src-shell" / "target" / "release"};
    }
    if (exe && exe->has_parent_path()) {
        fs::path dir = exe->parent_path();
        // Adds the program's folder and up to two above it: /a/b/c/app gives /a/b/c, /a/b and /a.
        // The root is its own parent, which ends the walk early.
        for (int i = 0; i < 3; ++i) {
            out.push_back(dir);
            if (!dir.has_parent_path() || dir.parent_path() == dir) break;
            dir = dir.parent_path();
        }
    }
    return out;
}

// Backslashes and quotes are escaped, so C:\x shows as "C:\\x" and the end of each path stays
// clear in the list.
std::string debug_quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

std::string refused_text(const fs::path& path) {
    return "Skipping " + env::strip_verbatim_prefix(path) +
           ": another user can change it (it, a folder above it or its link target is not ours, or others may write "
           "there).";
}

std::optional<fs::path> find_base_dir(const std::vector<fs::path>& candidates, bool quiet,
                                      std::vector<fs::path>* refused) {
    for (const auto& c : candidates) {
        bool found = false;
        for (const char* build : {kGpuFolder, kCpuFolder}) {
            const fs::path dir = c / build;
            if (!env::exists_following_links(dir)) continue;
            // What another user can change would run as us (a bin-x86 in /tmp, say).
            fs::path bad;
            // The folder is judged first, then the server program if it is there. A folder without
            // the program still counts as found.
            if (!platform::only_we_can_change(dir)) bad = dir;
            else if (env::exists_following_links(dir / kServerExe) && !platform::only_we_can_change(dir / kServerExe))
                bad = dir / kServerExe;
            if (bad.empty()) {
                found = true;
                // Goes on to the other build instead of stopping, so a refusal there is reported
                // too. A returned base therefore vouches for one build at least, not for both.
                continue;
            }
            // A caller that passes a list gets the refusals there, even when quiet, and they are
            // not logged here.
            if (refused) refused->push_back(bad);
            else if (!quiet) log::llm(refused_text(bad));
        }
        if (found) {
            if (!quiet) log::llm("LLM Base Directory found: " + env::strip_verbatim_prefix(c));
            return c;
        }
    }
    if (!quiet) {
        std::string list = "[";
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (i) list += ", ";
            list += debug_quoted(candidates[i].string());
        }
        log::llm_error("LLM Base Directory (bin-vulkan/bin-x86) not found in candidates: " + list + "]");
    }
    return std::nullopt;
}

}  // namespace kl::llm
