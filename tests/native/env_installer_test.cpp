#include <gtest/gtest.h>

#include "../support/native/temp_tree.h"
#include "core/env/installer.h"

namespace fs = std::filesystem;
using namespace kl::env;
using kltest::TempTree;

namespace {
InstallerHooks hooks_for(const TempTree& t, std::optional<fs::path> root, std::string interpreter,
                         std::optional<std::string> terminal = std::nullopt) {
    InstallerHooks h;
    h.find_root = [root] { return root; };
    h.find_python = [interpreter](const fs::path&) { return interpreter; };
    h.terminal = [terminal] { return terminal; };
    h.work_dir = t.path("state");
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
    EXPECT_EQ(r.text, "バッチファイルが見つかりません: " + t.path("ComfyUI/custom_nodes/install_requirements.sh").string());
}

// Texts that a command line could read as syntax are refused before anything starts.
TEST(EnvInstaller, RefusesUnsafePathTexts) {
    struct Case {
        std::string text;
        bool refused;
    } cases[] = {{"/opt/py/bin/python3", false}, {"/opt/my env/python3", false}, {"/o'k/python3", false},
                 {"/a%PATH%/python3", true},     {"/a\"b/python3", true},       {"/a\nb", true},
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
    EXPECT_EQ(r.text, "別ウィンドウでインストール処理を開始しました。");
    auto marker = t.path("ComfyUI/custom_nodes/marker");
    ASSERT_TRUE(kltest::wait_until([&] { return !kltest::read_file(marker).empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(kltest::read_file(marker), "1|" + interp);
    EXPECT_TRUE(kltest::wait_until(
        [&] { return kltest::read_file(t.path("state/install_requirements.log")).find("installing") != std::string::npos; },
        std::chrono::seconds(5)));
}

TEST(EnvInstaller, OpensTheTerminalEmulatorWhenThereIsOne) {
    TempTree t;
    t.write("ComfyUI/custom_nodes/install_requirements.sh", "printf '%s' \"$1\" > \"$(dirname \"$0\")/marker\"\n");
    auto term = t.script("bin/fake-terminal", "printf '%s' \"$1\" > \"$(dirname \"$0\")/term-args\"\nexec \"$2\"\n");
    auto r = run_custom_nodes_install_requirements(hooks_for(t, t.root(), "python3", term.string()));
    EXPECT_TRUE(r.ok) << r.text;
    auto marker = t.path("ComfyUI/custom_nodes/marker");
    ASSERT_TRUE(kltest::wait_until([&] { return !kltest::read_file(marker).empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(kltest::read_file(marker), "python3");
    EXPECT_EQ(kltest::read_file(t.path("bin/term-args")), "-e");
}

TEST(EnvInstaller, RunScriptQuotesEveryText) {
    EXPECT_EQ(installer_run_script("/r/b.sh", "/p/it's"),
              "#!/bin/sh\nrm -f \"$0\"\nprintf '\\033]0;%s\\007' 'ComfyUI カスタムノード依存パッケージ インストール'\n"
              "sh '/r/b.sh' '/p/it'\\''s'\nsleep 5\n");
}
