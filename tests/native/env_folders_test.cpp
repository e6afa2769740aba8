/*
 * Checks the way from a starting folder to the folder that holds app.py, and from there to the
 * model folders, including the case where app.py's own answer names a ComfyUI elsewhere. It also
 * covers the cleaning of Windows path texts and the ComfyUI Desktop status. The tests build
 * throwaway trees and redirect environment variables or the working folder, both of which are
 * process-wide and are put back afterwards.
 */
#include <gtest/gtest.h>

#include "../support/native/other_user.h"
#include "../support/native/temp_tree.h"
#include "core/env/desktop_status.h"
#include "core/env/folders.h"

namespace fs = std::filesystem;
using namespace kl::env;
using kltest::ScopedEnv;
using kltest::TempTree;

// A start contributes itself and up to four parents, nearest first. From /t/a/b/c/d/e that ends at
// /t/a, so /t is not listed; /w has one parent, the root, and stops there.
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
    // bin and App hold no app.py, so the third candidate, Tools, is the answer. The log is
    // compared as a whole, which also proves that the two misses print nothing.
    auto root = find_app_script_in(script_root_candidates(t.path("Tools/App/bin"), std::nullopt));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Shell] Script root: " + t.path("Tools").string() + "\n");
    EXPECT_EQ(root, t.path("Tools"));

    // Only in the fifth ancestor: not through the executable, found through the current folder.
    TempTree u;
    u.dir("x/1/2/3/4/5");
    u.write("x/app.py", "");
    // From x/1/2/3/4/5 the five candidates end at x/1, one short of x. With x/1 as the second
    // start, x is its first parent and is found.
    EXPECT_EQ(find_app_script_in(script_root_candidates(u.path("x/1/2/3/4/5"), std::nullopt)), std::nullopt);
    EXPECT_EQ(find_app_script_in(script_root_candidates(u.path("x/1/2/3/4/5"), u.path("x/1"))), u.path("x"));

    // A folder named app.py counts.
    TempTree v;
    v.dir("app.py");
    EXPECT_EQ(find_app_script_in({v.root()}), v.root());
}

// Another user's app.py (in the folder the program was started from, say) is passed over
// with a log line, and the search goes on.
TEST(EnvFolders, AnotherUsersAppPyIsPassedOver) {
    if (!kltest::setpriv_for_other_user()) GTEST_SKIP() << "needs root and setpriv to act as a second user";
    TempTree t;
    auto theirs = t.write("start/app.py", "");
    kltest::give_to_other_user(theirs);
    t.write("app.py", "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(find_app_script_in({t.path("start"), t.root()}), t.root());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("app.py を他のユーザーが変更できるため使用しません"), std::string::npos) << log;
    EXPECT_NE(log.find(theirs.string()), std::string::npos) << log;
}

TEST(EnvFolders, ModelFoldersWithoutScriptRootAreRelativeToTheCurrentFolder) {
    TempTree t;
    // Both results are relative, so they are compared as they stand, while the created folder is
    // looked up by its full path once the old working folder is back.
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
    // The tree starts empty, so asking for the text encoder folder has to create it together with
    // its missing parents.
    auto enc = text_encoders_dir_for(t.root());
    EXPECT_EQ(enc, t.path("ComfyUI/models/text_encoders"));
    EXPECT_TRUE(fs::is_directory(enc));
}

TEST(EnvFolders, ModelFoldersOfTheComfyUIAppPyNames) {
    TempTree t;
    // The fields are the ComfyUI folder, its interpreter and its models folder, in that order.
    // Without a models folder, the answer's ComfyUI folder plus "models" is used, ahead of the
    // program folder.
    ComfyUIAnswer a{t.path("home/ComfyUI"), std::nullopt, std::nullopt};
    EXPECT_EQ(comfyui_models_dir_for(t.path("program"), a), t.path("home/ComfyUI/models"));
    EXPECT_EQ(text_encoders_dir_for(t.path("program"), a), t.path("home/ComfyUI/models/text_encoders"));
    EXPECT_TRUE(fs::is_directory(t.path("home/ComfyUI/models/text_encoders")));
    // No ComfyUI found: beside the program, as before.
    EXPECT_EQ(comfyui_models_dir_for(t.path("program"), ComfyUIAnswer{}), t.path("program/ComfyUI/models"));
    // A ComfyUI that runs with a base folder of its own: its models are there, and
    // nothing is made inside the install.
    ComfyUIAnswer based{t.path("install/ComfyUI"), std::nullopt, t.path("base/models")};
    // A models folder in the answer wins over the one derived from the ComfyUI folder.
    EXPECT_EQ(comfyui_models_dir_for(t.path("program"), based), t.path("base/models"));
    EXPECT_EQ(text_encoders_dir_for(t.path("program"), based), t.path("base/models/text_encoders"));
    EXPECT_TRUE(fs::is_directory(t.path("base/models/text_encoders")));
    EXPECT_FALSE(fs::exists(t.path("install")));
}

// The comfyui_dir key decides whether there is an answer at all. Present but empty or not a
// string, it means that no ComfyUI was found, and an interpreter named beside it is dropped too.
// Without the key, or when the text is not a JSON object, the result is empty.
TEST(EnvFolders, AppPysAnswerIsRead) {
    struct Case {
        const char* text;
        std::optional<fs::path> folder, python;
        // False expects no answer at all, which differs from an answer whose folder is empty.
        bool answer;
    } cases[] = {
        {R"({"comfyui_dir": "/h/ComfyUI", "python": "/h/ComfyUI/.venv/bin/python3"})", "/h/ComfyUI",
         "/h/ComfyUI/.venv/bin/python3", true},
        {R"({"comfyui_dir": "/h/ComfyUI", "python": ""})", "/h/ComfyUI", std::nullopt, true},
        {R"({"comfyui_dir": "", "python": "/x/python3"})", std::nullopt, std::nullopt, true},
        {R"({"comfyui_dir": 7})", std::nullopt, std::nullopt, true},
        {R"({"python": "/x"})", std::nullopt, std::nullopt, false},
        {"[1]", std::nullopt, std::nullopt, false},
        {"Traceback (most recent call last):", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto a = parse_comfyui_answer(c.text);
        ASSERT_EQ(a.has_value(), c.answer) << c.text;
        if (!a) continue;
        EXPECT_EQ(a->folder, c.folder) << c.text;
        EXPECT_EQ(a->python, c.python) << c.text;
    }
    auto based = parse_comfyui_answer(R"({"comfyui_dir": "/h/ComfyUI", "models_dir": "/b/models"})");
    ASSERT_TRUE(based);
    EXPECT_EQ(based->models, fs::path("/b/models"));
    // As with the interpreter, a models folder counts only together with a ComfyUI folder.
    EXPECT_EQ(parse_comfyui_answer(R"({"comfyui_dir": "", "models_dir": "/b/models"})")->models, std::nullopt);
}

// The program's own question to the real app.py, from a program folder laid out like the
// build (app.py a link into the sources), for each place ComfyUI can be.
TEST(EnvFolders, TheRealAppPyNamesTheComfyUIItRuns) {
    TempTree t;
    // Both home variables lead into the tree, so a ComfyUI or state file in the real home folder
    // cannot change the outcome.
    ScopedEnv up("USERPROFILE", t.path("home").string());
    ScopedEnv home("HOME", t.path("home").string());
    fs::create_directories(t.path("program"));
    fs::create_symlink(fs::path(KL_SOURCE_DIR) / "server" / "app.py", t.path("program/app.py"));
    auto comfyui = [&](const std::string& rel, bool venv) {
        t.write(rel + "/main.py", "");
        t.dir(rel + "/comfy");
        if (venv) t.script(rel + "/.venv/bin/python3", "exit 0\n");
    };
    // app.py runs and answers here, but nothing is installed yet, so the answer has no folder.
    EXPECT_EQ(ask_comfyui_folder(t.path("program"), "/usr/bin/python3")->folder, std::nullopt);
    struct Case {
        const char* name;
        std::string folder;
        bool venv;
    } cases[] = {
        {"~/comfy/ComfyUI", "home/comfy/ComfyUI", false},
        {"~/ComfyUI before it", "home/ComfyUI", true},
        {"beside the program before the home folder", "program/ComfyUI", false},
    };
    // The folders pile up in one tree, so a later row also proves that its place beats the earlier
    // ones: program/ComfyUI wins while both home folders still exist. Changing the order of the
    // rows would break the test.
    for (const auto& c : cases) {
        comfyui(c.folder, c.venv);
        auto a = ask_comfyui_folder(t.path("program"), "/usr/bin/python3");
        ASSERT_TRUE(a) << c.name;
        EXPECT_EQ(a->folder, t.path(c.folder)) << c.name;
        // An interpreter is named just for the row that made a virtual environment; otherwise the
        // field stays empty.
        EXPECT_EQ(a->python, c.venv ? std::optional(t.path(c.folder + "/.venv/bin/python3")) : std::nullopt) << c.name;
        EXPECT_EQ(comfyui_models_dir_for(t.path("program"), a), t.path(c.folder + "/models")) << c.name;
    }
    // The folder set through app.py's set_comfyui_path (kept in its state file) comes first.
    comfyui("data/MyComfy", false);
    t.write("home/.kq7-studio/app_server_state.json", "{\"comfyui_dir\": \"" + t.path("data/MyComfy").string() + "\"}");
    EXPECT_EQ(ask_comfyui_folder(t.path("program"), "/usr/bin/python3")->folder, t.path("data/MyComfy"));
    // An interpreter that cannot run app.py gives no answer.
    EXPECT_EQ(ask_comfyui_folder(t.path("program"), t.path("nowhere/python3").string()), std::nullopt);
}

// The UNC form has to be matched before the plain prefix: \\?\UNC\server\share\x becomes
// \\server\share\x, whereas dropping four characters alone would leave UNC\server\share\x. The
// match is case-sensitive, so a lower-case unc gets exactly that plain treatment. A byte that is
// not valid UTF-8 comes out as the replacement character U+FFFD.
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

// The program is looked for first: an instance without it still gives the not-installed text.
// After that, a missing and an empty installs folder count the same, and one entry of any name,
// even a plain file, is enough for ready.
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
        // Declared after the tree, so the variable is restored before the tree it names goes away.
        ScopedEnv lad("LOCALAPPDATA", t.root().string());
        auto s = check_comfyui_desktop_status();
        EXPECT_TRUE(s.ok);
        EXPECT_EQ(s.text, c.answer) << c.program << " " << c.installs;
    }
    // With none of the three variables set there is no folder to look in. That is a failed call,
    // unlike the not-installed answer, which is ok.
    ScopedEnv lad("LOCALAPPDATA", std::nullopt), xdg("XDG_DATA_HOME", std::nullopt), home("HOME", std::nullopt);
    auto s = check_comfyui_desktop_status();
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.text, "環境変数 LOCALAPPDATA が見つかりません。");
}
