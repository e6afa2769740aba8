/*
 * Launches the requirements script of the custom nodes and returns without waiting for the
 * installation itself. run_custom_nodes_install_requirements gets its folders, interpreter,
 * terminal and permission check from the hooks and stops with an error text at the first one that
 * fails. The checked paths are written into a temporary run script, which /bin/sh then starts in
 * the background, in a terminal or with a log file.
 */
#include "core/env/installer.h"

#include <fstream>

#include "core/env/folders.h"
#include "core/env/python_finder.h"
#include "core/platform/files.h"
#include "core/platform/process.h"
#include "core/platform/remedy.h"
#include "core/settings/settings.h"

namespace fs = std::filesystem;

namespace kl::env {

namespace {
const char* const kFailPrefix = "プロセスの起動に失敗しました: ";

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it closes
// the string, adds an escaped quote and opens it again. a'b becomes 'a'\''b'.
std::string sh_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}
}  // namespace

InstallerHooks default_installer_hooks() {
    InstallerHooks h;
    h.find_root = [] { return find_app_script(); };
    h.find_python = [](const fs::path& root) { return find_python(root); };
    h.find_comfyui = [](const fs::path& root) {
        auto a = current_comfyui(root);
        return a && a->folder ? *a->folder : root / "ComfyUI";
    };
    h.terminal = []() -> std::optional<std::string> {
        const char* x = std::getenv("DISPLAY");
        const char* w = std::getenv("WAYLAND_DISPLAY");
        // A variable that is set but empty counts as unset; one of the two with a value is enough.
        if (!(x && *x) && !(w && *w)) return std::nullopt;  // no window can open
        return platform::find_on_path("x-terminal-emulator");
    };
    h.work_dir = settings::settings_dir();
    h.trusted = platform::only_we_can_change;
    return h;
}

fs::path installer_batch_path(const fs::path& comfyui_dir) {
    return comfyui_dir / "custom_nodes" / "install_requirements.sh";
}

fs::path shipped_batch_path(const fs::path& root) { return root / "install_requirements.sh"; }

std::string installer_log_answer(const fs::path& log_file) {
    return "インストール処理を開始しました。ウィンドウを開けないため、出力はログファイルに書き込まれます: " +
           strip_verbatim_prefix(log_file);
}

// Bytes are read as unsigned so that UTF-8 text passes: as a signed char, a byte such as 0xE3
// would be negative and fall under the 0x20 test. A single quote is allowed here because sh_quote
// deals with it.
std::optional<std::string> unsafe_command_text(const std::string& text) {
    for (unsigned char c : text) {
        if (c == '%' || c == '"' || c < 0x20 || c == 0x7f)
            return "使用できない文字 (%, \", 制御文字) を含むパスです: " + text;
    }
    return std::nullopt;
}

// The script deletes its own file first; the shell already has it open and reads on. The title
// goes to printf as an argument, not as part of the format. The batch runs only if cd succeeds, so
// it cannot work in a wrong folder, while the pause follows either way and keeps the last output
// readable.
std::string installer_run_script(const std::string& batch, const std::string& interpreter, const std::string& folder) {
    return "#!/bin/sh\n"
           "rm -f \"$0\"\n"
           "printf '\\033]0;%s\\007' " +
           sh_quote(kInstallerTitle) +
           "\n"
           "cd " +
           sh_quote(folder) + " && sh " + sh_quote(batch) + " " + sh_quote(interpreter) +
           "\n"
           "sleep 5\n";
}

InstallerResult run_custom_nodes_install_requirements(const InstallerHooks& h) {
    auto root = h.find_root();
    if (!root) return {false, "スクリプトルートが見つかりません。"};
    fs::path nodes = h.find_comfyui(*root) / "custom_nodes";
    fs::path batch = installer_batch_path(nodes.parent_path());
    std::error_code ec;
    // A ComfyUI folder without a script of its own gets the one shipped with app.py.
    if (!exists_following_links(batch) && exists_following_links(nodes) &&
        exists_following_links(shipped_batch_path(*root)))
        batch = shipped_batch_path(*root);
    if (!exists_following_links(batch))
        return {false, std::string(platform::installer_script_word()) +
                           "が見つかりません: " + installer_batch_path(nodes.parent_path()).string()};
    // The script runs as us: one that another user can change is not run.
    if (!h.trusted(batch)) return {false, kFailPrefix + refused_path_text(batch)};
    // Asked for only after the script has passed its checks, since the default search can show a
    // dialog and wait for the user.
    std::string interpreter = h.find_python(*root);
    std::string batch_text = strip_verbatim_prefix(batch);
    std::string nodes_text = strip_verbatim_prefix(nodes);
    // All three texts end up in the run script, so each is checked before any file is written.
    for (const auto* t : {&batch_text, &interpreter, &nodes_text}) {
        if (auto why = unsafe_command_text(*t)) return {false, kFailPrefix + *why};
    }

    fs::create_directories(h.work_dir, ec);
    auto made = platform::make_temp_script(h.work_dir, "install-requirements-",
                                           installer_run_script(batch_text, interpreter, nodes_text));
    if (!made) return {false, kFailPrefix + made.error()};
    std::string tmpl = made->string();

    // The first process only opens the window (or detaches the run) and ends at once;
    // all texts travel as arguments, never inside the command string.
    // A terminal that fails to open a window leaves the run to the log file all the same
    // (the run script removes itself, so it never runs twice).
    const fs::path log_file = h.work_dir / "install_requirements.log";
    auto term = h.terminal();
    platform::ProcessSpec spec;
    spec.program = "/bin/sh";
    if (term) {
        // The outer shell gets the terminal as $0, the run script as $1 and the log file as $2,
        // and hands them on to the inner shell under the same numbers. The part after || runs when
        // the terminal command ends with an error.
        spec.args = {"-c",
                     "setsid sh -c '\"$0\" -e \"$1\" >/dev/null 2>&1 || sh \"$1\" >>\"$2\" 2>&1' \"$0\" \"$1\" \"$2\" "
                     "</dev/null >/dev/null 2>&1 &",
                     *term, tmpl, log_file.string()};
    } else {
        spec.args = {"-c", "setsid sh \"$0\" </dev/null >>\"$1\" 2>&1 &", tmpl, log_file.string()};
    }
    auto started = platform::start_process(spec);
    if (!started) {
        // A run script that was never started cannot delete itself, so it is removed here.
        fs::remove(*made, ec);
        return {false, kFailPrefix + started.error()};
    }
    auto& p = *started;
    // The limit covers only the launching shell, which puts the work in the background with & and
    // exits. The installation may take far longer than 30 seconds.
    if (!p->wait_for(std::chrono::seconds(30))) p->kill();
    p->wait();
    return {true, term ? std::string(kInstallerWindowAnswer) : installer_log_answer(log_file)};
}

}  // namespace kl::env
