/*
 * Checks what the program does around its window and its life: restoring and saving the window
 * state, the menu, starting the language-model server and ending the child processes. The settings
 * tests write a file into a temporary profile, call the code and compare the result or the file
 * read back. Small fakes stand in for the application and the server and record what they were
 * asked to do, so no window or model is needed. The last test runs the background writer with a
 * callback that it can hold, which makes the order between the threads certain.
 */
#include "core/app/window_state.h"

#include <gtest/gtest.h>

#include "../support/native/result_assert.h"
#include "../support/native/temp_profile.h"
#include "../support/native/temp_tree.h"
#include "core/app/lifecycle.h"
#include "core/app/menu.h"
#include "core/env/backend.h"
#include "core/llm/model_check.h"
#include "core/llm/prompt_service.h"
#include "core/platform/job.h"
#include "core/runtime/llm_control.h"
#include "core/settings/settings.h"
#include "core/version/version_check.h"

using json = nlohmann::json;
using namespace kl::window_state;

// A stored size counts when both sides are numbers, the width at least 300 and the height at least
// 200. If it does not count, a maximized window falls back to 1280 x 800, so it has a size to
// return to, and any other gets no size at all. So 299.9 x 900 maximized gives 1280 x 800, while
// 300 x 199.99 gives nothing. Text such as "true" or "1600" is not converted, and a file cut short
// is treated like a missing one.
TEST(WindowRestore, DecidesFromStoredValues) {
    struct Case {
        const char* file;  // nullptr: no settings file
        RestorePlan want;
    } cases[] = {
        {R"({"window_width":1280,"window_height":800.5,"window_maximized":false})", {Size{1280, 800.5}, false}},
        {R"({"window_width":299.9,"window_height":900,"window_maximized":true})", {Size{1280, 800}, true}},
        {R"({"window_width":1600,"window_height":900,"window_maximized":true})", {Size{1600, 900}, true}},
        {R"({"window_width":300,"window_height":200})", {Size{300, 200}, false}},
        {R"({"window_width":300,"window_height":199.99})", {std::nullopt, false}},
        {R"({"window_maximized":"true"})", {std::nullopt, false}},
        {R"({"window_maximized":true})", {Size{1280, 800}, true}},
        {R"({"window_width":"1600","window_height":900,"window_maximized":true})", {Size{1280, 800}, true}},
        {R"({"window_width":-5000,"window_height":900})", {std::nullopt, false}},
        {R"([1600, 900, true])", {std::nullopt, false}},
        {R"({"window_width":1600,"window_height":900,"window_maximized":tru)", {std::nullopt, false}},
        {nullptr, {std::nullopt, false}},
    };
    for (const auto& c : cases) {
        // A new profile per case, so the case without a file does not find the one before it.
        TempProfile p;
        if (c.file) p.write_config(c.file);
        EXPECT_EQ(load_plan(), c.want) << (c.file ? c.file : "(no file)");
    }
}

// logical_size divides pixels by the scale: 1500 x 900 at 1.5 gives 1000 x 600. A result below 300
// x 200, such as 400 x 250 at 2, is not written, nor is a size with scale 0. A maximized window
// writes its flag alone, as its size is that of the screen and not the one to return to.
TEST(WindowSave, WritesLogicalClientAreaOnlyWhenUsable) {
    struct Case {
        Snapshot snap;
        json want;  // members written
    } cases[] = {
        {{false, logical_size(1500, 900, 1.5)},
         {{"window_maximized", false}, {"window_width", 1000.0}, {"window_height", 600.0}}},
        {{false, logical_size(400, 250, 2)}, {{"window_maximized", false}}},  // 200 x 125 logical
        {{true, Size{1920, 1080}}, {{"window_maximized", true}}},
        {{false, std::nullopt}, {{"window_maximized", false}}},  // size query failed
        {{false, logical_size(1500, 900, 0)}, {{"window_maximized", false}}},
        {{false, Size{300, 200}}, {{"window_maximized", false}, {"window_width", 300.0}, {"window_height", 200.0}}},
    };
    for (const auto& c : cases) {
        // Started as an empty object, since a default json value is null and would not equal an
        // object. Gathering the members here also makes their order irrelevant.
        json got = json::object();
        for (const auto& [k, v] : state_members(c.snap)) got[k] = v;
        EXPECT_EQ(got, c.want) << c.want.dump();
    }
}

TEST(WindowSave, KeepsOtherKeysAndWritesFractionalNumbers) {
    TempProfile p;
    p.write_config(
        R"({"use_llm":false,"window_width":1600.0,"window_height":900.0,"custom_python_path":"/x/python3"})");
    save({false, logical_size(1500, 900, 1.5)});
    std::string text = p.read_config();
    // Looks at the text itself: once parsed, 1000 and 1000.0 compare equal, so the lost fraction
    // would go unseen.
    EXPECT_NE(text.find("\"window_width\": 1000.0"), std::string::npos) << text;
    EXPECT_NE(text.find("\"window_height\": 600.0"), std::string::npos) << text;
    json obj = json::parse(text);
    EXPECT_EQ(obj["use_llm"], false);
    EXPECT_EQ(obj["custom_python_path"], "/x/python3");
    EXPECT_EQ(obj["window_maximized"], false);

    // Maximizing keeps the size from before; the next start restores it, then maximizes.
    save({true, Size{1920, 1080}});
    // 1000 x 600 is the size of the first save; the 1920 x 1080 passed with the maximized state
    // does not appear.
    EXPECT_EQ(load_plan(), (RestorePlan{Size{1000, 600}, true}));
}

TEST(WindowSave, InvalidFileIsReplacedByWindowKeys) {
    TempProfile p;
    // Text that does not parse must neither stop the save nor survive it: the file then holds
    // exactly the three window keys and can be loaded again.
    p.write_config("{not json");
    save({false, Size{1280, 800}});
    EXPECT_EQ(json::parse(p.read_config()),
              (json{{"window_maximized", false}, {"window_width", 1280.0}, {"window_height", 800.0}}));
    EXPECT_EQ(load_plan(), (RestorePlan{Size{1280, 800}, false}));
}

namespace {
// Each call becomes one line of text in `calls`, so a test compares both what was done and in
// which order.
struct RecordingApp : kl::AppHandle {
    std::vector<std::string> calls;
    void send_event(const std::string& e, const nlohmann::ordered_json& payload) override {
        calls.push_back("emit " + e + " " + payload.dump());
    }
    bool open_url(const std::string& url) override {
        calls.push_back("open " + url);
        return false;  // a failing opener changes nothing
    }
    // Runs the work at once on the calling thread, so everything is recorded when the menu
    // function returns.
    void run_on_main(std::function<void()> fn) override { fn(); }
    void exit(int code) override { calls.push_back("exit " + std::to_string(code)); }
};
}  // namespace

TEST(Menu, ItemsInOrderWithSeparators) {
    std::vector<std::string> got;
    for (const auto& sub : kl::menu::menu_bar()) {
        got.push_back(sub.label + ":");
        // A separator is an item with an empty id and shows as "---"; the colon marks the name of
        // a submenu.
        for (const auto& item : sub.items) got.push_back(item.id.empty() ? "---" : item.id + "=" + item.label);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"ファイル:", "settings=設定...", "---", "quit=終了",
                                             "ヘルプ:", "manual=ヘルプ・マニュアル", "get-latest-info=最新情報の取得",
                                             "---", "about=製品情報"}));
}

// Ids match exactly: another case, a trailing space or an empty id does nothing. An event without
// data carries a json null, hence the "null" after its name.
TEST(Menu, EventsDoWhatTheItemSays) {
    struct Case {
        const char* id;
        std::vector<std::string> want;
    } cases[] = {
        {"quit", {"exit 0"}},
        {"about", {"emit menu-about null"}},
        {"settings", {"emit menu-settings null"}},
        {"manual", {std::string("open ") + kl::version::product_page_url()}},
        {"get-latest-info", {std::string("open ") + kl::version::software_page_url()}},
        {"Quit", {}},
        {"ABOUT", {}},
        {"", {}},
        {"settings ", {}},
    };
    // The cases above take the addresses from these same functions and would agree with a wrong
    // one, so the endings are checked on their own.
    EXPECT_TRUE(kl::version::product_page_url().ends_with("/tessel"));
    EXPECT_TRUE(kl::version::software_page_url().ends_with("/software.php#tessel"));
    for (const auto& c : cases) {
        RecordingApp app;
        kl::menu::on_menu_event(app, c.id);
        EXPECT_EQ(app.calls, c.want) << c.id;
    }
}

namespace {
// Reports that no server is running and counts the starts, so a test can tell one start from none
// or two.
struct FakeLlm : kl::LlmControl {
    int starts = 0;
    bool is_running() override { return false; }
    void start_in_background() override { ++starts; }
    void stop() override {}
};

void make_file_of_size(const std::filesystem::path& p, std::uintmax_t size) {
    std::filesystem::create_directories(p.parent_path());
    // The stream is a temporary, closed at the end of this statement, before the file is resized.
    // Growing a file of one byte gives the wanted size without writing megabytes.
    std::ofstream(p, std::ios::binary).put('x');
    std::filesystem::resize_file(p, size);
}
}  // namespace

// The size must be above 1048576 bytes (1024 x 1024): exactly that many is too small, one more is
// enough. A directory does not count whatever its name, and one good file in the list suffices
// even after missing or small ones.
TEST(LlmAutostart, ModelMustBeBiggerThanOneMebibyte) {
    TempProfile p;
    auto small = p.dir() / "a" / "Qwen3-4B-Q4_K_M.gguf", big = p.dir() / "b" / "Qwen3-4B-Q4_K_M.gguf";
    make_file_of_size(small, 1048576);
    make_file_of_size(big, 1048577);
    std::filesystem::create_directories(p.dir() / "dir.gguf");
    using kl::llm::model_file_present;
    EXPECT_FALSE(model_file_present({small}));
    EXPECT_FALSE(model_file_present({p.dir() / "missing.gguf", p.dir() / "dir.gguf"}));
    EXPECT_TRUE(model_file_present({p.dir() / "missing.gguf", small, big}));
    EXPECT_FALSE(model_file_present({}));
}

// The setting is asked first, then the model file. An empty settings object counts as switched on,
// so the last two cases differ just in the file. A start writes no line of its own here.
TEST(LlmAutostart, DecisionAndLogLines) {
    struct Case {
        const char* config;
        bool model;
        kl::lifecycle::LlmAutostart want;
        int starts;
        const char* line;
    } cases[] = {
        {R"({"use_llm":false})", true, kl::lifecycle::LlmAutostart::Disabled, 0,
         "[LLM] LLM support is disabled in settings. Skipping llama-server startup.\n"},
        {"{}", false, kl::lifecycle::LlmAutostart::ModelMissing, 0,
         "[LLM] Qwen3-4B-Q4_K_M.gguf が未配置です。ダウンロード完了後に自動起動します。\n"},
        {"{}", true, kl::lifecycle::LlmAutostart::Started, 1, ""},
    };
    for (const auto& c : cases) {
        TempProfile p;
        p.write_config(c.config);
        auto model = p.dir() / "Qwen3-4B-Q4_K_M.gguf";
        if (c.model) make_file_of_size(model, 2 * 1048576);
        FakeLlm llm;
        int asked = 0;
        testing::internal::CaptureStderr();
        // Counts how often the paths are asked for, which shows whether the decision got as far as
        // the model file.
        auto got = kl::lifecycle::llm_autostart(&llm, [&] {
            ++asked;
            return std::vector<std::filesystem::path>{model};
        });
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.want) << c.config;
        EXPECT_EQ(llm.starts, c.starts) << c.config;
        EXPECT_EQ(err, c.line) << c.config;
        // Switched off, the model file is not even looked for.
        EXPECT_EQ(asked, c.want == kl::lifecycle::LlmAutostart::Disabled ? 0 : 1) << c.config;
    }
    // Without a server module the decision is the same and nothing is started.
    TempProfile p;
    // The profile here has no settings file, which like "{}" leaves the server switched on.
    auto model = p.dir() / "m.gguf";
    make_file_of_size(model, 2 * 1048576);
    EXPECT_EQ(kl::lifecycle::llm_autostart(nullptr, [&] { return std::vector<std::filesystem::path>{model}; }),
              kl::lifecycle::LlmAutostart::Started);
}

namespace {
// stop() turns `running` off, so a second shutdown finds a server that has already ended.
struct RunningLlm : kl::LlmControl {
    bool running = true;
    bool is_running() override { return running; }
    void start_in_background() override {}
    void stop() override { running = false; }
};
}  // namespace

// The end of the program: app.py (here a shell with a sleeping grandchild) killed and
// waited for between its two lines, its job closed, then the language-model server.
// Runs once: a second call finds nothing to do and writes nothing.
TEST(Shutdown, EndsTheBackendTreeThenTheLanguageModelServer) {
    kltest::TempTree t;
    KL_ASSERT_OK(job, kl::platform::Job::create());
    kl::platform::ProcessSpec spec;
    spec.program = "/bin/sh";
    // With -c, the argument after the script becomes $0, here the path of the pid file. $! is the
    // pid of the sleep in the background, and "wait" keeps the shell alive as its parent.
    spec.args = {"-c", "sleep 60 & echo $! > \"$0\"; wait", t.path("grandchild").string()};
    KL_ASSERT_OK(child, job->start(spec));
    // The shell writes the file in its own time; reading it too early would give std::stoi an
    // empty text, which throws.
    ASSERT_TRUE(
        kltest::wait_until([&] { return !kltest::read_file(t.path("grandchild")).empty(); }, std::chrono::seconds(5)));
    // Read now, because the process object is moved away below.
    int app_pid = child->pid();
    int grandchild = std::stoi(kltest::read_file(t.path("grandchild")));
    // Hands over both the job and the process; from here shutdown_children is what ends them.
    kl::env::hold_backend(std::move(job), std::move(child));

    RunningLlm llm;
    testing::internal::CaptureStderr();
    kl::lifecycle::shutdown_children(&llm);
    // The expected text below has each line once, so this call must add nothing.
    kl::lifecycle::shutdown_children(&llm);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[Shell] app.py および子プロセスを終了します...\n"
              "[Shell] app.py 終了完了。\n"
              "[Shell] llama-server および子プロセスを終了します...\n"
              "[Shell] llama-server 終了完了。\n");
    EXPECT_FALSE(kltest::process_alive(app_pid));
    // The sleep was started by the shell and not by the job's owner, so this shows that the whole
    // tree ended and not just its root.
    EXPECT_FALSE(kltest::process_alive(grandchild));
    EXPECT_FALSE(llm.running);
    EXPECT_FALSE(kl::env::backend_held());
    // Translations and chats still waiting for the server were told to end.
    EXPECT_TRUE(kl::llm::program_ending());
    // The flag is shared by the whole program; left set, it would tell later tests in this process
    // that the program is ending.
    kl::llm::program_ending() = false;
}

// Moves and resizes arrive far faster than the disk should be written: while one write
// runs, later snapshots replace each other and only the last one follows it.
TEST(WindowStateWriter, CoalescesWhileAWriteRunsAndFlushWritesTheLast) {
    // Guards the variables below, which the callback changes on the writer's thread while the test
    // reads them.
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    std::vector<double> written;
    std::thread::id writer_thread;
    {
        kl::window_state::StateWriter w(
            [&](const kl::window_state::Snapshot& s) {
                std::unique_lock lock(m);
                written.push_back(s.size->width);
                writer_thread = std::this_thread::get_id();
                entered = true;
                cv.notify_all();
                // Holds the write open until the test allows it to end. Waiting gives up `m`, so
                // the test can take it meanwhile.
                cv.wait(lock, [&] { return release; });
            },
            std::chrono::hours(1));  // only a flush or the end may cut the wait short
        w.submit({false, kl::window_state::Size{300, 200}});
        {
            std::unique_lock lock(m);
            // The first write must have begun before more is submitted; otherwise 300 could itself
            // be replaced and never be written.
            cv.wait(lock, [&] { return entered; });
        }
        // Widths 301 to 399, all submitted while the write of 300 is held, so 399 is the one left
        // over.
        for (int i = 1; i <= 99; ++i) w.submit({false, kl::window_state::Size{300.0 + i, 200}});
        {
            std::lock_guard lock(m);
            release = true;
        }
        cv.notify_all();
        // Called without holding `m`, which the callback needs for the last write. flush() returns
        // when that write is done, so the result can be compared at once.
        w.flush();
        // Declared after the writer and so released before it is destroyed, which leaves `m` free
        // while the writer ends.
        std::lock_guard lock(m);
        EXPECT_EQ(written, (std::vector<double>{300, 399}));
        EXPECT_NE(writer_thread, std::this_thread::get_id());  // off the caller's thread
    }
    // Submitted and not yet written when the writer ends: written by the end.
    written.clear();
    {
        // This callback takes no lock: `written` is read after the block, when the writer has
        // ended.
        kl::window_state::StateWriter w([&](const kl::window_state::Snapshot& s) { written.push_back(s.size->width); },
                                        std::chrono::hours(1));
        w.submit({false, kl::window_state::Size{500, 400}});
        w.submit({false, kl::window_state::Size{640, 480}});
        w.flush();  // the first write of a writer does not wait
        w.submit({false, kl::window_state::Size{700, 500}});
        w.submit({false, kl::window_state::Size{800, 600}});
    }
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), 800);
    // 500 may be written by itself or be replaced by 640 first, depending on timing. 700 waits out
    // the hour and is replaced by 800, so the longest list is 500, 640, 800.
    EXPECT_LE(written.size(), 3u);
}
