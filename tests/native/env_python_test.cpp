/*
 * Checks how a Python interpreter is chosen: the custom path from the settings, the fixed places,
 * the PATH query, running processes, the interpreter that app.py names and finally the first-run
 * dialog. Most tests run the search over hooks from FakeSystem, which answers from prepared data
 * and counts the calls, while EnvHome moves the home and local data folders into a temporary tree.
 * The tests about a second user start real processes or use the real ownership check, so they need
 * root and setpriv and are skipped without them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "../support/native/other_user.h"
#include "../support/native/recorded_boxes.h"
#include "../support/native/result_assert.h"
#include "../support/native/temp_tree.h"
#include "core/env/python_finder.h"
#include "core/platform/files.h"
#include "core/platform/process.h"
#include "core/platform/sysinfo.h"

namespace fs = std::filesystem;
using namespace kl::env;
using kl::platform::ProcessRecord;
using kltest::ScopedEnv;
using kltest::TempTree;

namespace {

// Hooks with a set of present paths, a scripted scan and a recorded dialog; no sleeping.
struct FakeSystem {
    // The paths that count as present. Nothing has to exist on disk for them.
    std::set<std::string> files;
    // The raw text of the PATH query, line ends included; empty means that the query gave nothing.
    std::optional<std::string> where;
    std::vector<std::optional<std::string>> scans;  // answer of each scan in turn
    // The user's reply to the first-run dialog: false is cancel, true is OK.
    bool answer_ok = false;
    std::optional<ComfyUIAnswer> comfyui;  // app.py's answer
    std::vector<std::string> asked_with;   // interpreters app.py was run with
    std::set<std::string> others;          // paths another user can change
    int scans_done = 0, asked = 0, slept = 0;

    // The hooks point back at this object, so it has to outlive them and stay where it is. Later
    // changes to its fields are seen by hooks already handed out, and the counters run on across
    // several searches with the same object.
    PythonSearchHooks hooks() {
        PythonSearchHooks h;
        h.present = [this](const fs::path& p) { return files.count(p.string()) > 0; };
        h.where_python = [this] { return where; };
        h.scan = [this]() -> std::optional<std::string> {
            // Past the end of the list a scan finds nothing, but it is still counted, so an empty
            // list stands for a machine where ComfyUI never runs.
            int i = scans_done++;
            return i < static_cast<int>(scans.size()) ? scans[i] : std::nullopt;
        };
        h.ask_user = [this] {
            ++asked;
            return answer_ok;
        };
        h.sleep = [this](std::chrono::milliseconds d) {
            // The wait is checked and counted instead of slept, so the case with 15 waits finishes
            // at once.
            EXPECT_EQ(d, std::chrono::seconds(1));
            ++slept;
        };
        h.ask_comfyui = [this](const fs::path&, const std::string& interpreter) {
            asked_with.push_back(interpreter);
            return comfyui;
        };
        // A path passes unless a test has put it in others.
        h.trusted = [this](const fs::path& p) { return others.count(p.string()) == 0; };
        return h;
    }
};

// The tree comes first because both variables are built from its path, and being destroyed last it
// outlives them. Neither folder exists until a test writes into it.
struct EnvHome {
    TempTree t;
    ScopedEnv up{"USERPROFILE", t.path("home").string()};
    ScopedEnv lad{"LOCALAPPDATA", t.path("lad").string()};
    std::string home(const std::string& rel) const { return t.path("home/" + rel).string(); }
    std::string lad_path(const std::string& rel) const { return t.path("lad/" + rel).string(); }
};

}  // namespace

// Where a row has two files, the first has to beat the second, and the rows chain into an order:
// the portable interpreter before conda, the PATH query before conda, conda before a Desktop
// install, and that before the old portable folder on the desktop.
TEST(EnvPython, SearchOrderFirstPresentCandidateWins) {
    EnvHome e;
    const std::string root = "/srv/root";
    const std::string embedded = root + "/python_embeded/bin/python3";
    const std::string conda = e.home("anaconda3/bin/python3");
    const std::string venv = e.lad_path("Comfy-Desktop/ComfyUI-Installs/ComfyUI/ComfyUI/.venv/bin/python3");
    const std::string desktop = e.home("Desktop/ComfyUI_windows_portable/python_embeded/bin/python3");
    struct Case {
        std::vector<std::string> files;
        std::optional<std::string> where;
        std::string want;
    } cases[] = {
        {{embedded, conda}, std::string("/usr/bin/python3\n"), embedded},
        {{"/usr/bin/python3", conda}, std::string("/usr/bin/python3\n"), "/usr/bin/python3"},
        {{conda, venv}, std::nullopt, conda},
        {{venv, desktop}, std::nullopt, venv},
        {{desktop}, std::nullopt, desktop},
    };
    for (const auto& c : cases) {
        FakeSystem f;
        // A new FakeSystem for each row keeps the counters at zero.
        f.files.insert(c.files.begin(), c.files.end());
        f.where = c.where;
        testing::internal::CaptureStderr();
        EXPECT_EQ(find_python_with(root, f.hooks()), c.want);
        std::string log = testing::internal::GetCapturedStderr();
        // Only the old portable places (and the scan) log their find.
        EXPECT_EQ(log.find("旧ポータブル版") != std::string::npos, c.want == desktop) << log;
        // A search that finds something must not bother the user.
        EXPECT_EQ(f.asked, 0);
    }
}

// ComfyUI installed the Linux way: a ComfyUI folder with its own virtual environment.
// app.py names that folder and its interpreter; that interpreter wins over every other.
TEST(EnvPython, TheInterpreterOfTheComfyUIAppPyNamesWins) {
    const std::string sys = "/usr/bin/python3", venv = "/home/u/ComfyUI/.venv/bin/python3";
    const std::string embedded = "/r/python_embeded/bin/python3";
    struct Case {
        const char* name;
        // The order matters: the first file has to be the one the search finds without app.py's
        // help, because it is also the interpreter app.py is expected to be asked with.
        std::vector<std::string> files;
        std::optional<ComfyUIAnswer> answer;
        std::string want;
    } cases[] = {
        {"its own environment", {sys, venv}, ComfyUIAnswer{"/home/u/ComfyUI", venv, std::nullopt}, venv},
        {"before the portable interpreter",
         {embedded, venv},
         ComfyUIAnswer{"/home/u/ComfyUI", venv, std::nullopt},
         venv},
        {"no environment of its own: the search path",
         {sys},
         ComfyUIAnswer{"/home/u/ComfyUI", std::nullopt, std::nullopt},
         sys},
        {"no ComfyUI found", {sys}, ComfyUIAnswer{}, sys},
        {"app.py gave no answer", {sys}, std::nullopt, sys},
        {"a named interpreter that is not there", {sys}, ComfyUIAnswer{"/home/u/ComfyUI", venv, std::nullopt}, sys},
    };
    for (const auto& c : cases) {
        EnvHome e;
        FakeSystem f;
        f.files.insert(c.files.begin(), c.files.end());
        // In the row with the portable interpreter this path is not among the files, so the
        // query's line is passed over there.
        f.where = sys + "\n";
        f.comfyui = c.answer;
        EXPECT_EQ(find_python_with("/r", f.hooks()), c.want) << c.name;
        // app.py was asked once, with the interpreter the search found.
        EXPECT_EQ(f.asked_with, (std::vector<std::string>{c.files[0]})) << c.name;
    }
    {  // Nothing found at all: app.py cannot be asked; the first-run dialog decides.
        EnvHome e;
        FakeSystem f;
        // The answer names an interpreter that is present, yet it is never reached: running app.py
        // takes an interpreter, and the search has none to offer. The result is the bare name
        // python3.
        f.comfyui = ComfyUIAnswer{"/home/u/ComfyUI", venv, std::nullopt};
        f.files = {venv};
        EXPECT_EQ(find_python_with("/r", f.hooks()), "python3");
        EXPECT_TRUE(f.asked_with.empty());
        EXPECT_EQ(f.asked, 1);
    }
}

TEST(EnvPython, CustomPathFromTheSettingsFileOnlyWhenPresent) {
    EnvHome e;
    // The settings file is written to disk for its text and also listed in files, because the
    // hooks answer questions of presence from that set alone.
    e.t.write("home/.kq7-studio/config.json", R"({"custom_python_path": "/opt/my/python3"})");
    FakeSystem f;
    f.files = {"/opt/my/python3", e.t.path("home/.kq7-studio/config.json").string(), "/r/python_embeded/bin/python3"};
    // The portable interpreter is present as well, so this also shows that the custom path goes
    // first.
    EXPECT_EQ(find_python_with("/r", f.hooks()), "/opt/my/python3");
    f.files.erase("/opt/my/python3");  // missing: the search goes on with the portable package
    EXPECT_EQ(find_python_with("/r", f.hooks()), "/r/python_embeded/bin/python3");
}

// Candidates are listed without looking whether they exist: Inst is an empty folder and still
// gives three paths, from the shallowest to the deepest. A plain file among the installs gives
// none.
TEST(EnvPython, DesktopInstallEntriesAreTriedInOrderThreeEach) {
    EnvHome e;
    e.t.write("lad/Comfy-Desktop/ComfyUI-Installs/a-file", "");
    e.t.dir("lad/Comfy-Desktop/ComfyUI-Installs/Inst");
    auto all = python_candidates("/r");
    std::vector<std::string> inst;
    // The list also holds the fixed places, so it is narrowed to the paths below Inst before the
    // order is compared.
    for (const auto& c : all)
        if (c.path.string().find("/Inst/") != std::string::npos) inst.push_back(c.path.string());
    std::string base = e.lad_path("Comfy-Desktop/ComfyUI-Installs/Inst/");
    EXPECT_EQ(inst, (std::vector<std::string>{base + ".venv/bin/python3", base + "ComfyUI/.venv/bin/python3",
                                              base + "ComfyUI/ComfyUI/.venv/bin/python3"}));
    for (const auto& c : all) EXPECT_EQ(c.path.string().find("a-file"), std::string::npos);
}

TEST(EnvPython, WhereLines) {
    auto present = [](const fs::path& p) { return p.string().find("missing") == std::string::npos; };
    // Lines are trimmed and the first usable one wins. The blank line is skipped, the WindowsApps
    // entry is refused although it counts as present, and the missing path is dropped, which
    // leaves the fourth line without its spaces.
    EXPECT_EQ(pick_where_line("  \r\n/x/WindowsApps/python\r\n/missing/python\n /usr/bin/python3 \n", present),
              "/usr/bin/python3");
    EXPECT_EQ(pick_where_line("", present), std::nullopt);
}

// A process counts when its command line mentions main.py or comfy and holds no excluded word. Its
// executable is tried first; if that is empty, missing or not a Python, the pieces of the command
// line are tried, and a piece has to be an absolute path to a present Python.
TEST(EnvPython, ProcessScanRules) {
    auto present = [](const fs::path& p) { return p.string().find("missing") == std::string::npos; };
    struct Case {
        const char* name;
        // The record fields are the process id, the executable and the command line. The rows with
        // an empty executable force the search into the pieces.
        std::vector<ProcessRecord> recs;
        std::optional<std::string> want;
    } cases[] = {
        {"executable of a main.py process",
         {{1, "/opt/c/bin/python3.11", "/opt/c/bin/python3.11 main.py"}},
         "/opt/c/bin/python3.11"},
        {"comfy matches in any case", {{1, "/usr/bin/Python3", "python3 /x/COMFYUI/run.py"}}, "/usr/bin/Python3"},
        {"excluded words win",
         {{1, "/usr/bin/python3", "python3 /x/comfy/app.py"},
          {2, "/usr/bin/python3", "python3 detect_comfy.py"},
          {3, "/usr/bin/python3", "powershell comfy"}},
         std::nullopt},
        {"unrelated process", {{1, "/usr/bin/python3", "python3 other.py"}}, std::nullopt},
        {"command-line piece with quotes and apostrophes",
         {{1, "", "\"'/opt/py/bin/python3'\" main.py"}},
         "/opt/py/bin/python3"},
        {"relative pieces are refused", {{1, "", "venv/bin/python3 main.py"}}, std::nullopt},
        {"missing executable falls back to the pieces",
         {{1, "/missing/python3", "/opt/b/python main.py"}},
         "/opt/b/python"},
        {"a quoted path with a space is split", {{1, "", "\"/opt/my env/python3\" main.py"}}, std::nullopt},
        {"unicode space splits", {{1, "", "/opt/u/python3\u3000main.py"}}, "/opt/u/python3"},
        {"non-python executable", {{1, "/usr/bin/node", "node comfy.js"}}, std::nullopt},
    };
    // The row with a quoted space shows how plain the splitting is: it yields "/opt/my, which is
    // no Python, and env/python3", which is relative, so nothing is found.
    for (const auto& c : cases) EXPECT_EQ(pick_comfy_interpreter(c.recs, present), c.want) << c.name;
}

TEST(EnvPython, FirstRunDialogPaths) {
    // The three blocks share this empty home: no settings file and no Desktop installs, so the
    // search has to run through to the dialog.
    EnvHome e;
    {  // Cancel: P6 and the fallback at once, no scan after the one before the dialog.
        FakeSystem f;
        testing::internal::CaptureStderr();
        EXPECT_EQ(find_python_with("/r", f.hooks()), "python3");
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(f.asked, 1);
        EXPECT_EQ(f.scans_done, 2);  // the running-ComfyUI place before the search path, and step 7
        EXPECT_EQ(f.slept, 0);
        EXPECT_NE(log.find("[Shell] ComfyUI未検出: 初回起動ダイアログを表示します..."), std::string::npos);
        EXPECT_NE(log.find("[Shell] ユーザーによってキャンセルされました。"), std::string::npos);
    }
    {  // OK, ComfyUI appears at the third scan after OK.
        FakeSystem f;
        f.answer_ok = true;
        // The first two entries serve the scans before the dialog. The three after OK are entries
        // 2, 3 and 4, so the path is found at try 3.
        f.scans = {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::string("/opt/c/python3")};
        testing::internal::CaptureStderr();
        EXPECT_EQ(find_python_with("/r", f.hooks()), "/opt/c/python3");
        std::string log = testing::internal::GetCapturedStderr();
        // A wait comes before each scan, the first one included, so three tries mean three waits.
        EXPECT_EQ(f.slept, 3);
        EXPECT_NE(log.find("[Shell] 起動中プロセスの検知に成功しました (試行 3 回目): /opt/c/python3"),
                  std::string::npos);
    }
    {  // OK and nothing within 15 scans.
        FakeSystem f;
        f.answer_ok = true;
        testing::internal::CaptureStderr();
        EXPECT_EQ(find_python_with("/r", f.hooks()), "python3");
        std::string log = testing::internal::GetCapturedStderr();
        // 15 tries after OK plus the two scans before the dialog make 17 scans.
        EXPECT_EQ(f.slept, 15);
        EXPECT_EQ(f.scans_done, 17);
        EXPECT_NE(log.find("[Shell] 待機時間内に ComfyUI プロセスが検出されませんでした。"), std::string::npos);
    }
}

// The real dialog path through the message-box test mode: the box is recorded with its texts.
TEST(EnvPython, FirstRunDialogGoesThroughTheMessageBoxes) {
    EnvHome e;
    auto log = e.t.path("dialogs.jsonl");
    kltest::RecordedBoxes boxes(log, false);
    // ask_user keeps its real function, the part under test. The presence check, the PATH query
    // and the scan are silenced, because an interpreter on the test machine would end the search
    // before the dialog.
    PythonSearchHooks h = default_python_hooks();
    h.present = [](const fs::path&) { return false; };
    h.where_python = [] { return std::optional<std::string>(); };
    h.scan = [] { return std::optional<std::string>(); };
    testing::internal::CaptureStderr();
    EXPECT_EQ(find_python_with("/r", h), "python3");
    // The capture just keeps the log out of the test output; the text itself is not checked.
    testing::internal::GetCapturedStderr();
    std::string rec = kltest::read_file(log);
    EXPECT_NE(rec.find("\"kind\":\"confirm\""), std::string::npos);
    EXPECT_NE(rec.find(kFirstRunTitle), std::string::npos);
}

TEST(EnvPython, WindowsProcessReplyShapes) {
    // The reply for a single process is a bare object, not a list. A null path becomes an empty
    // text, which later sends the scan to the command line.
    auto one = parse_process_records_json(R"({"ProcessId":7,"ExecutablePath":null,"CommandLine":"python main.py"})");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].pid, 7);
    EXPECT_EQ(one[0].executable, "");
    EXPECT_EQ(one[0].command_line, "python main.py");
    // Of the three elements the number 3 is dropped. The object whose command line is not a string
    // still gives a record, so two remain.
    EXPECT_EQ(parse_process_records_json(R"([{"CommandLine":"a"},{"CommandLine":5},3])").size(), 2u);
    EXPECT_TRUE(parse_process_records_json("42").empty());
    EXPECT_TRUE(parse_process_records_json("not json").empty());
}

// On a shared machine another user's ComfyUI, and an interpreter others can change, are
// never taken.
TEST(EnvPython, AnotherUsersInterpreterIsNotTaken) {
    auto setpriv = kl::platform::find_on_path("setpriv");
    if (::geteuid() != 0 || !setpriv) GTEST_SKIP() << "needs root and setpriv to act as a second user";
    TempTree t;
    // The second user has to be able to enter the tree to start the interpreter inside it.
    fs::permissions(t.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    t.dir("bin");
    // A link with a path of its own lets the test tell its processes from any other Python on the
    // machine.
    fs::create_symlink("/usr/bin/python3", t.path("bin/python3"));
    const std::string python = t.path("bin/python3").string();
    // Starts the same sleeping interpreter as us or as the second user. Python hands the trailing
    // main.py to the program as an argument, but it makes the command line one that the scan would
    // pick. The sleep is an upper limit in case the test stops before its kill.
    auto run = [&](bool as_other) {
        kl::platform::ProcessSpec s;
        s.program = as_other ? *setpriv : python;
        s.args = {"-c", "import time; time.sleep(30)", "main.py"};
        // Put in front, these make the call setpriv, its options, the interpreter, then the
        // interpreter's own arguments.
        if (as_other) s.args.insert(s.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", python});
        s.cwd = "/";
        return kl::platform::start_process(s);
    };
    // Once the interpreter runs (setpriv runs as us until it has switched and started it).
    auto record_of = [&](int pid) -> std::optional<ProcessRecord> {
        for (auto& r : kl::platform::list_processes())
            if (r.pid == pid && r.command_line.starts_with(python + " -c")) return r;
        return std::nullopt;
    };
    KL_ASSERT_OK(other, run(true));
    std::optional<ProcessRecord> seen;
    ASSERT_TRUE(
        kltest::wait_until([&] { return (seen = record_of(other->pid())).has_value(); }, std::chrono::seconds(10)));
    EXPECT_FALSE(seen->own_user);
    // Checked while the process is still running, since a finished one would be missed for the
    // wrong reason.
    EXPECT_NE(find_comfy_processes(), python);
    other->kill();
    other->wait();

    // The counterpart with our own user: the same command line, but own_user is now true.
    KL_ASSERT_OK(ours, run(false));
    ASSERT_TRUE(
        kltest::wait_until([&] { return (seen = record_of(ours->pid())).has_value(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(seen->own_user);
    // The executable is given as the link it was started through, not as the file behind it.
    EXPECT_EQ(seen->executable, python);
    ours->kill();
    ours->wait();

    // Files others can change: the interpreter itself, a folder above it, or where its link leads.
    auto own = t.write("a/python3", "");
    EXPECT_TRUE(kl::platform::only_we_can_change(own));
    EXPECT_TRUE(kl::platform::only_we_can_change(python));
    // From here one condition changes at a time: first the file's own mode, then its folder's,
    // then a link in a closed folder that leads into the open one.
    fs::permissions(own, fs::perms::others_write, fs::perm_options::add);
    EXPECT_FALSE(kl::platform::only_we_can_change(own));
    auto in_open = t.write("open/python3", "");
    fs::permissions(t.path("open"), fs::perms::all);
    EXPECT_FALSE(kl::platform::only_we_can_change(in_open));
    fs::create_symlink(in_open, t.path("bin/linked"));
    EXPECT_FALSE(kl::platform::only_we_can_change(t.path("bin/linked")));
    // In a sticky folder other users cannot replace or remove a file that is not theirs, so the
    // same file passes again.
    fs::permissions(t.path("open"), fs::perms::all | fs::perms::sticky_bit);
    EXPECT_TRUE(kl::platform::only_we_can_change(in_open));
}

// Whatever another user can change is passed over with a log line, and the search goes on:
// the custom interpreter, a candidate, a line of the PATH query, the ComfyUI folder app.py
// names (which then counts as none: no models folder, no interpreter from it) and its
// interpreter.
TEST(EnvPython, PathsAnotherUserCanChangeArePassedOver) {
    const std::string sys = "/usr/bin/python3", venv = "/home/u/ComfyUI/.venv/bin/python3";
    const std::string embedded = "/r/python_embeded/bin/python3", custom = "/opt/my/python3";
    const std::string theirs = "/opt/theirs/python3";
    struct Case {
        const char* name;
        std::vector<std::string> others;
        std::string asked;  // the interpreter app.py is asked with
        std::string want;
        // Covers both the folder and the interpreter in the answer, since they are dropped
        // together.
        bool folder_kept;
    } cases[] = {
        {"nothing refused", {}, custom, custom, true},
        {"the custom interpreter", {custom}, embedded, venv, true},
        {"the portable interpreter", {custom, embedded}, theirs, venv, true},
        {"a PATH line", {custom, embedded, theirs}, sys, venv, true},
        {"app.py's interpreter", {custom, embedded, theirs, venv}, sys, sys, true},
        {"app.py's folder", {custom, embedded, theirs, "/home/u/ComfyUI"}, sys, sys, false},
    };
    // The rows mostly refuse one path more than the row before, moving the search on a step. With
    // custom refused, app.py is asked with the portable interpreter and its venv wins; with venv
    // refused too, the interpreter used for asking is the result. A custom path that passes is
    // final, even though app.py names another one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvHome e;
        e.t.write("home/.kq7-studio/config.json", R"({"custom_python_path": "/opt/my/python3"})");
        FakeSystem f;
        f.files = {custom, embedded, sys, venv, theirs, e.t.path("home/.kq7-studio/config.json").string()};
        f.others.insert(c.others.begin(), c.others.end());
        // The refused line comes first, so the query has to go on to its second line instead of
        // giving up.
        f.where = theirs + "\n" + sys + "\n";
        f.comfyui = ComfyUIAnswer{"/home/u/ComfyUI", venv, std::nullopt};
        testing::internal::CaptureStderr();
        // Called before find_python_with because both append to asked_with, and the first entry
        // checked below belongs to this call.
        auto found = find_comfyui_with("/r", f.hooks());
        EXPECT_EQ(find_python_with("/r", f.hooks()), c.want);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(f.asked_with.front(), c.asked);
        ASSERT_TRUE(found.answer);
        EXPECT_EQ(found.answer->folder.has_value(), c.folder_kept);
        // In the row that refuses app.py's interpreter it still stands in this answer;
        // find_python_with is the one that passes it over.
        EXPECT_EQ(found.answer->python.has_value(), c.folder_kept);
        for (const auto& p : c.others)
            EXPECT_NE(log.find("他のユーザーが変更できるため使用しません (このファイル"), std::string::npos) << p;
        // The log holds the output of both calls, and every refused path has to be named in it,
        // not just the last one.
        for (const auto& p : c.others) EXPECT_NE(log.find(": " + p), std::string::npos) << p;
    }
}

// The real check, with a ComfyUI folder of another user named by app.py: neither the folder
// nor its interpreter is taken.
TEST(EnvPython, AnotherUsersComfyUIFolderIsNotTaken) {
    if (!kltest::setpriv_for_other_user()) GTEST_SKIP() << "needs root and setpriv to act as a second user";
    EnvHome e;
    auto theirs = e.t.dir("theirs/ComfyUI");
    auto python = e.t.write("theirs/ComfyUI/.venv/bin/python3", "");
    // Handed over once the files inside exist. They are named by app.py below, so the real
    // ownership check decides about them.
    kltest::give_to_other_user(e.t.path("theirs"));
    // The presence and ownership checks stay real. The PATH query is fixed so that there is an
    // interpreter to ask app.py with, and the scan is silenced so that a ComfyUI running on this
    // machine cannot interfere.
    PythonSearchHooks h = default_python_hooks();
    h.where_python = [] { return std::optional<std::string>("/usr/bin/python3\n"); };
    h.scan = [] { return std::optional<std::string>(); };
    h.ask_comfyui = [&](const fs::path&, const std::string&) {
        return std::optional(ComfyUIAnswer{theirs, python, std::nullopt});
    };
    testing::internal::CaptureStderr();
    auto found = find_comfyui_with("/nonexistent-root", h);
    std::string chosen = find_python_with("/nonexistent-root", h);
    std::string log = testing::internal::GetCapturedStderr();
    // The answer itself survives with its fields emptied, the same form as when app.py finds no
    // ComfyUI.
    ASSERT_TRUE(found.answer);
    EXPECT_FALSE(found.answer->folder);
    EXPECT_FALSE(found.answer->python);
    // The interpreter that is chosen depends on the machine, so the test just rules out the other
    // user's.
    EXPECT_NE(chosen, python.string());
    EXPECT_NE(log.find(theirs.string()), std::string::npos) << log;
}
