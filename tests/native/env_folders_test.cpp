#include <gtest/gtest.h>

#include "../support/native/temp_tree.h"
#include "core/env/desktop_status.h"
#include "core/env/folders.h"

namespace fs = std::filesystem;
using namespace kl::env;
using kltest::ScopedEnv;
using kltest::TempTree;

TEST(EnvFolders, CandidatesAreFiveFoldersFromEachStart) {
    auto c = script_root_candidates(fs::path("/t/a/b/c/d/e"), fs::path("/w"));
    std::vector<fs::path> want = {"/t/a/b/c/d/e", "/t/a/b/c/d", "/t/a/b/c", "/t/a/b", "/t/a", "/w", "/"};
    EXPECT_EQ(c, want);
    // Directly below the root: that folder and the root.
    EXPECT_EQ(script_root_candidates(fs::path("/App"), std::nullopt), (std::vector<fs::path>{"/App", "/"}));
    EXPECT_TRUE(script_root_candidates(std::nullopt, std::nullopt).empty());
}

TEST(EnvFolders, FindAppScriptOrderAndLogLine) {
    TempTree t;
    t.dir("Tools/App/bin");
    t.write("Tools/app.py", "");
    testing::internal::CaptureStderr();
    auto root = find_app_script_in(script_root_candidates(t.path("Tools/App/bin"), std::nullopt));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Shell] Script root: " + t.path("Tools").string() + "\n");
    EXPECT_EQ(root, t.path("Tools"));

    // Only in the fifth ancestor: not through the executable, found through the current folder.
    TempTree u;
    u.dir("x/1/2/3/4/5");
    u.write("x/app.py", "");
    EXPECT_EQ(find_app_script_in(script_root_candidates(u.path("x/1/2/3/4/5"), std::nullopt)), std::nullopt);
    EXPECT_EQ(find_app_script_in(script_root_candidates(u.path("x/1/2/3/4/5"), u.path("x/1"))), u.path("x"));

    // A folder named app.py counts.
    TempTree v;
    v.dir("app.py");
    EXPECT_EQ(find_app_script_in({v.root()}), v.root());
}

TEST(EnvFolders, ModelFoldersWithoutScriptRootAreRelativeToTheCurrentFolder) {
    TempTree t;
    auto old = fs::current_path();
    fs::current_path(t.root());
    auto models = comfyui_models_dir_for(std::nullopt);
    auto enc = text_encoders_dir_for(std::nullopt);
    fs::current_path(old);
    EXPECT_EQ(models, fs::path("ComfyUI/models"));
    EXPECT_EQ(enc, fs::path("ComfyUI/models/text_encoders"));
    EXPECT_TRUE(fs::is_directory(t.path("ComfyUI/models/text_encoders")));
}

TEST(EnvFolders, ModelFoldersUnderTheScriptRoot) {
    TempTree t;
    EXPECT_EQ(comfyui_models_dir_for(t.root()), t.path("ComfyUI/models"));
    auto enc = text_encoders_dir_for(t.root());
    EXPECT_EQ(enc, t.path("ComfyUI/models/text_encoders"));
    EXPECT_TRUE(fs::is_directory(enc));
}

TEST(EnvFolders, StripVerbatimPrefix) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\\\\?\\C:\\ComfyUI\\models", "C:\\ComfyUI\\models"},
        {"\\\\?\\UNC\\server\\share\\x", "\\\\server\\share\\x"},
        {"\\\\?\\UNC\\", "\\\\"},
        {"\\\\?\\", ""},
        {"\\\\?\\unc\\server", "unc\\server"},
        {"C:\\ComfyUI", "C:\\ComfyUI"},
        {"relative/path", "relative/path"},
        {"/home/u/\xff.py", "/home/u/\xEF\xBF\xBD.py"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_verbatim_prefix(c.in), c.out) << c.in;
}

TEST(EnvDesktopStatus, FoldersDecideTheAnswer) {
    const std::string not_installed = "まずはComfyUI Desktopをインストールしてください。";
    const std::string no_instance = "次にComfyUI Desktopを起動して、new instanceを作成してください。";
    const std::string ready = "ComfyUI Desktopとインスタンスの準備が完了しています。";
    struct Case {
        bool program;
        int installs;  // -1 missing, 0 empty, 1 one file
        std::string answer;
    } cases[] = {{true, -1, no_instance}, {true, 0, no_instance}, {true, 1, ready}, {false, 1, not_installed}};
    for (const auto& c : cases) {
        TempTree t;
        if (c.program) t.write("Programs/@comfyorgcomfyui-electron/ComfyUI", "");
        if (c.installs >= 0) t.dir("Comfy-Desktop/ComfyUI-Installs");
        if (c.installs > 0) t.write("Comfy-Desktop/ComfyUI-Installs/any-name", "");
        ScopedEnv lad("LOCALAPPDATA", t.root().string());
        auto s = check_comfyui_desktop_status();
        EXPECT_TRUE(s.ok);
        EXPECT_EQ(s.text, c.answer) << c.program << " " << c.installs;
    }
    ScopedEnv lad("LOCALAPPDATA", std::nullopt), xdg("XDG_DATA_HOME", std::nullopt), home("HOME", std::nullopt);
    auto s = check_comfyui_desktop_status();
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.text, "環境変数 LOCALAPPDATA が見つかりません。");
}
