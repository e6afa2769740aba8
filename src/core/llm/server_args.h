#pragma once
// How the language-model server is found and what its command line is.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kl::llm {

inline constexpr const char* kGpuFolder = "bin-vulkan";
inline constexpr const char* kCpuFolder = "bin-x86";
inline constexpr const char* kServerExe = "llama-server";

inline constexpr int kServerThreads = 8;

// `wanted` threads, but no more than the processors the server may run on: more threads
// than processors slow every reply down on a small or busy machine.
int server_threads(int usable_cpus, int wanted = kServerThreads);

// -m <model> --ctx-size 4096 --port <port> --host <host> --temp 0.2 --threads <threads>
std::vector<std::string> base_server_args(const std::string& model, int port, const std::string& host, int usable_cpus,
                                          int wanted_threads = kServerThreads);

// The help text of a `--help` run: its output, a line feed, its error output (each with
// invalid UTF-8 shown as U+FFFD).
std::string help_text(const std::string& out, const std::string& err);

// The options that switch thinking off, as the help text offers them: `--reasoning off`
// (renders the chat template without thinking), else `--reasoning-budget 0` with
// `--jinja` in front when listed (the budget alone leaves the template thinking); nothing
// when it offers neither.
std::optional<std::vector<std::string>> reasoning_option(const std::string& help);

// Where builds may sit: the current folder and its development sub-folders, then the
// executable's folder, its parent and grandparent.
std::vector<std::filesystem::path> base_dir_candidates(const std::optional<std::filesystem::path>& cwd,
                                                       const std::optional<std::filesystem::path>& exe);

// A path as a quoted string: in double quotes, backslashes and quotes escaped.
std::string debug_quoted(const std::string& text);

// The first candidate holding bin-vulkan or bin-x86 that no other user can change: a
// build folder, or its llama-server, that another user can change is skipped (logged with
// refused_text, or added to `refused` for the caller to log). Logs what it found, or the list.
// The log text of a build or build folder left alone because another user can change it.
std::string refused_text(const std::filesystem::path& path);

std::optional<std::filesystem::path> find_base_dir(const std::vector<std::filesystem::path>& candidates,
                                                   bool quiet = false,
                                                   std::vector<std::filesystem::path>* refused = nullptr);

}  // namespace kl::llm
