#pragma once
// The custom-node requirements installer: runs <ComfyUI>/custom_nodes/install_requirements.sh
// (or, when the ComfyUI folder has none, the one shipped beside app.py) inside the
// custom_nodes folder with the chosen interpreter, in a terminal window of its own
// (x-terminal-emulator), or, without a terminal or a display, detached with its output
// appended to <settings folder>/install_requirements.log -- and the answer says which.
// It is not put in any job: the window stays open after we end, by design.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kl::env {

inline constexpr const char* kInstallerTitle = "ComfyUI カスタムノード依存パッケージ インストール";

struct InstallerHooks {
    std::function<std::optional<std::filesystem::path>()> find_root;
    std::function<std::string(const std::filesystem::path&)> find_python;
    // The ComfyUI folder for a script root (where app.py finds ComfyUI, else <root>/ComfyUI).
    std::function<std::filesystem::path(const std::filesystem::path&)> find_comfyui;
    // The terminal emulator, when one can open a window here (one on PATH and a display).
    std::function<std::optional<std::string>()> terminal;
    std::filesystem::path work_dir;  // where the run script and the log go
    // Whether no other user can change the script (only_we_can_change); one that fails is not run.
    std::function<bool(const std::filesystem::path&)> trusted;
};
InstallerHooks default_installer_hooks();

struct InstallerResult {
    bool ok;
    std::string text;  // the answer, or the error text
};
InstallerResult run_custom_nodes_install_requirements(const InstallerHooks& hooks);

// The batch file of a ComfyUI folder (the Linux form is a shell script), and the one
// shipped beside app.py that takes its place when the ComfyUI folder has none.
std::filesystem::path installer_batch_path(const std::filesystem::path& comfyui_dir);
std::filesystem::path shipped_batch_path(const std::filesystem::path& root);
// The answers: a window opened, or the output goes to the log file.
inline constexpr const char* kInstallerWindowAnswer = "別ウィンドウでインストール処理を開始しました。";
std::string installer_log_answer(const std::filesystem::path& log_file);
// Why a path text must not reach a command line ('%', '"', control characters), or nothing.
std::optional<std::string> unsafe_command_text(const std::string& text);
// The script run in the new window: title, into the custom_nodes folder, the batch with
// the interpreter as its only argument, then a five-second pause. Every inserted text is
// single-quoted.
std::string installer_run_script(const std::string& batch, const std::string& interpreter, const std::string& folder);

}  // namespace kl::env
