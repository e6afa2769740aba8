#pragma once
// The custom-node requirements installer: runs ComfyUI/custom_nodes/install_requirements
// with the chosen interpreter in a terminal window of its own (x-terminal-emulator), or,
// without a terminal emulator, detached with its output appended to
// <settings folder>/install_requirements.log. It is not put in any job: the window
// stays open after we end, by design.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kl::env {

inline constexpr const char* kInstallerTitle = "ComfyUI カスタムノード依存パッケージ インストール";

struct InstallerHooks {
    std::function<std::optional<std::filesystem::path>()> find_root;
    std::function<std::string(const std::filesystem::path&)> find_python;
    std::function<std::optional<std::string>()> terminal;  // the terminal emulator, if any
    std::filesystem::path work_dir;                         // where the run script and the log go
};
InstallerHooks default_installer_hooks();

struct InstallerResult {
    bool ok;
    std::string text;  // the answer, or the error text
};
InstallerResult run_custom_nodes_install_requirements(const InstallerHooks& hooks);

// The batch file below a script root (the Linux form is a shell script).
std::filesystem::path installer_batch_path(const std::filesystem::path& root);
// Why a path text must not reach a command line ('%', '"', control characters), or nothing.
std::optional<std::string> unsafe_command_text(const std::string& text);
// The script run in the new window: title, the batch with the interpreter as its only
// argument, then a five-second pause. Every inserted text is single-quoted.
std::string installer_run_script(const std::string& batch, const std::string& interpreter);

}  // namespace kl::env
