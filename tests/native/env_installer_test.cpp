#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "../support/native/other_user.h"
#include "../support/native/temp_tree.h"
#include "core/env/installer.h"
#include "core/platform/files.h"

namespace fs = std::filesystem;
using namespace kl::env;
using kltest::TempTree;

namespace {
InstallerHooks hooks_for(const TempTree& t, std::optional<fs::path> root, std::string interpreter,
                         std::optional<std::string> terminal = std::nullopt) {
    InstallerHooks h;
    h.find_root = [root] { return root; };
    h.find_python = [interpreter](const fs::path&) { return interpreter; };
    h.find_comfyui = [](const fs::path& r) { return r / "ComfyUI"; };
    h.terminal = [terminal] { return terminal; };
    h.work_dir = t.path("state");
    h.trusted = kl::platform::only_we_can_change;
    return h;
}
}  // namespace

TEST(EnvInstaller, ErrorTexts) {
    TempTree t;
    auto r = run_custom_nodes_install_requirements(hooks_for(t, std::nullopt, "python3"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "スクリプトルートが見つかりません。");

    r = run_custom_nodes_install_requirements(hooks_for(t, t.root(), "python3"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text,
              "シェルスクリプトが見つかりません: " + t.path("ComfyUI/custom_nodes/install_requirements.sh").string());
}

// Texts that a command line could read as syntax are refused before anything starts.
TEST(EnvInstaller, RefusesUnsafePathTexts) {
    struct Case {
        std::string text;
        bool refused;
    } cases[] = {{"/opt/py/bin/python3", false}, {"/opt/my env/python3", false},
                 {"/o'k/python3", false},        {"/a%PATH%/python3", true},
                 {"/a\"b/python3", true},        {"/a\nb", true},
                 {std::string("/a\x1b"), true},  {"python3", false}};
    for (const auto& c : cases) EXPECT_EQ(unsafe_command_text(c.text).has_value(), c.refused) << c.text;

    TempTree t;
    t.write("ComfyUI/custom_nodes/install_requirements.sh", "exit 0\n");
    auto r = run_custom_nodes_install_requirements(hooks_for(t, t.root(), "/x/%COMSPEC%/python3"));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.text.starts_with("プロセスの起動に失敗しました: ")) << r.text;
    EXPECT_FALSE(fs::exists(t.path("state")) && !fs::is_empty(t.path("state")));
}

// Without a terminal emulator the run is detached; the batch gets the interpreter text as
// one argument, spaces and apostrophes included.
TEST(EnvInstaller, RunsDetachedWithTheInterpreterAsOneArgument) {
    TempTree t;
    t.write("ComfyUI/custom_nodes/install_requirements.sh",
            "printf '%s|%s' \"$#\" \"$1\" > \"$(dirname \"$0\")/marker\"\necho installing\n");
    const std::string interp = "/opt/it's my env/python3";
    auto r = run_custom_nodes_install_requirements(hooks_for(t, t.root(), interp));
    EXPECT_TRUE(r.ok) << r.text;
    // No window opened: the answer says where the output goes instead.
    EXPECT_EQ(r.text, "インストール処理を開始しました。ウィンドウを開けないため、出力はログファイルに書き込まれます: " +
                          t.path("state/install_requirements.log").string());
    auto marker = t.path("ComfyUI/custom_nodes/marker");
    ASSERT_TRUE(kltest::wait_until([&] { return !kltest::read_file(marker).empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(kltest::read_file(marker), "1|" + interp);
    EXPECT_TRUE(kltest::wait_until(
        [&] {
            return kltest::read_file(t.path("state/install_requirements.log")).find("installing") != std::string::npos;
        },
        std::chrono::seconds(5)));
}

TEST(EnvInstaller, OpensTheTerminalEmulatorWhenThereIsOne) {
    TempTree t;
    t.write("ComfyUI/custom_nodes/install_requirements.sh", "printf '%s' \"$1\" > \"$(dirname \"$0\")/marker\"\n");
    auto term = t.script("bin/fake-terminal", "printf '%s' \"$1\" > \"$(dirname \"$0\")/term-args\"\nexec \"$2\"\n");
    auto r = run_custom_nodes_install_requirements(hooks_for(t, t.root(), "python3", term.string()));
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, kInstallerWindowAnswer);
    auto marker = t.path("ComfyUI/custom_nodes/marker");
    ASSERT_TRUE(kltest::wait_until([&] { return !kltest::read_file(marker).empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(kltest::read_file(marker), "python3");
    EXPECT_EQ(kltest::read_file(t.path("bin/term-args")), "-e");
}

// A terminal that cannot open its window: the run still happens, into the log file.
TEST(EnvInstaller, ATerminalThatFailsLeavesTheRunToTheLog) {
    TempTree t;
    t.write("ComfyUI/custom_nodes/install_requirements.sh", "echo ran-with \"$1\"\n");
    auto term = t.script("bin/broken-terminal", "echo 'cannot open display' >&2\nexit 1\n");
    auto r = run_custom_nodes_install_requirements(hooks_for(t, t.root(), "python3", term.string()));
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(kltest::wait_until(
        [&] {
            return kltest::read_file(t.path("state/install_requirements.log")).find("ran-with python3") !=
                   std::string::npos;
        },
        std::chrono::seconds(5)));
}

// A ComfyUI folder without a script of its own gets the one shipped beside app.py, which
// installs every custom node's requirements.txt with the interpreter, inside custom_nodes.
TEST(EnvInstaller, ShippedScriptInstallsEachNodesRequirements) {
    TempTree t;
    fs::copy_file(fs::path(KL_SOURCE_DIR) / "server" / "install_requirements.sh", t.path("install_requirements.sh"));
    t.write("ComfyUI/custom_nodes/NodeA/requirements.txt", "numpy\n");
    t.write("ComfyUI/custom_nodes/Node B/requirements.txt", "pillow\n");
    t.dir("ComfyUI/custom_nodes/NoReqs");
    // A stand-in interpreter: answers pip's version and records each install.
    auto py = t.script("env/bin/python3",
                       "[ \"$3\" = --version ] && exit 0\n"
                       "echo \"$(pwd)|$*\" >> \"$(dirname \"$0\")/calls\"\n");
    auto r = run_custom_nodes_install_requirements(hooks_for(t, t.root(), py.string()));
    EXPECT_TRUE(r.ok) << r.text;
    auto log = t.path("state/install_requirements.log");
    ASSERT_TRUE(
        kltest::wait_until([&] { return kltest::read_file(log).find("完了しました (2 件)") != std::string::npos; },
                           std::chrono::seconds(10)))
        << kltest::read_file(log);
    std::string nodes = t.path("ComfyUI/custom_nodes").string();
    std::istringstream calls(kltest::read_file(t.path("env/bin/calls")));
    std::set<std::string> got;  // glob order follows the locale
    for (std::string line; std::getline(calls, line);) got.insert(line);
    EXPECT_EQ(got, (std::set<std::string>{nodes + "|-m pip install -r Node B/requirements.txt",
                                          nodes + "|-m pip install -r NodeA/requirements.txt"}));

    // Without a custom_nodes folder there is nothing to install into: the ComfyUI's own path is named.
    TempTree empty;
    fs::copy_file(fs::path(KL_SOURCE_DIR) / "server" / "install_requirements.sh",
                  empty.path("install_requirements.sh"));
    r = run_custom_nodes_install_requirements(hooks_for(empty, empty.root(), "python3"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "シェルスクリプトが見つかりません: " +
                          empty.path("ComfyUI/custom_nodes/install_requirements.sh").string());
}

TEST(EnvInstaller, RunScriptQuotesEveryText) {
    EXPECT_EQ(installer_run_script("/r/b.sh", "/p/it's", "/c/my nodes"),
              "#!/bin/sh\nrm -f \"$0\"\nprintf '\\033]0;%s\\007' 'ComfyUI カスタムノード依存パッケージ インストール'\n"
              "cd '/c/my nodes' && sh '/r/b.sh' '/p/it'\\''s'\nsleep 5\n");
}

// A script that another user can change (theirs, or in a folder open to all) is not run;
// the answer names it and says why.
TEST(EnvInstaller, ScriptAnotherUserCanChangeIsNotRun) {
    for (bool open_folder : {false, true}) {
        if (!open_folder && !kltest::setpriv_for_other_user()) continue;  // needs root to hand it over
        SCOPED_TRACE(open_folder ? "custom_nodes open to all" : "another user's script");
        TempTree t;
        auto batch = t.write("ComfyUI/custom_nodes/install_requirements.sh", "touch ran\n");
        if (open_folder) std::filesystem::permissions(t.path("ComfyUI/custom_nodes"), fs::perms::all);
        else kltest::give_to_other_user(batch);
        auto r = run_custom_nodes_install_requirements(hooks_for(t, t.root(), "python3"));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text.rfind("プロセスの起動に失敗しました: 他のユーザーが変更できるため使用しません", 0), 0u)
            << r.text;
        EXPECT_NE(r.text.find(batch.string()), std::string::npos) << r.text;
        EXPECT_FALSE(fs::exists(t.path("state")));  // no run script was written
    }
}
