/*
 * Checks that overlapping requests for the ComfyUI folder share one start of app.py, that a failed
 * question is asked again by a waiting call, and that the saved folder is read from a state file.
 * A fake interpreter leaves a line for each start, and a gate holds the question until the
 * expected number of calls has arrived. That makes the overlap certain instead of a matter of
 * timing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "../support/native/temp_tree.h"
#include "core/env/comfyui_query.h"

namespace fs = std::filesystem;
using namespace kl::env;
using kltest::TempTree;

namespace {

// app.py asked through a fake interpreter that notes each start; the question waits until
// `callers` calls have come in, so they all overlap it.
struct FakeAppPy {
    TempTree t;
    // Each run appends a line to the starts file and then prints the answer as JSON. The
    // initializer uses t, so t has to be declared first.
    fs::path interpreter =
        t.script("bin/python3", "echo start >> '" + t.path("starts").string() +
                                    "'\necho '{\"comfyui_dir\": \"/h/ComfyUI\", \"python\": \"\"}'\n");
    std::string saved;  // app.py's saved ComfyUI folder
    int callers = 1;
    bool first_throws = false;  // the first question ends with an exception
    int asks = 0;
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;

    // The second function marks a call as arrived, and the first waits for those marks. This works
    // only if every get() reads the saved folder before it starts or joins a question. Both
    // lambdas hold this, so the FakeAppPy must outlive the query.
    ComfyUIQuery query() {
        return ComfyUIQuery(
            [this](const fs::path& root) {
                std::unique_lock l(mu);
                cv.wait(l, [&] { return arrived >= callers; });
                if (first_throws && asks++ == 0) throw std::runtime_error("cannot start");
                // The lock is released before the interpreter runs, so new calls can still arrive
                // meanwhile.
                l.unlock();
                return ComfyUIFinding{interpreter.string(), ask_comfyui_folder(root, interpreter.string())};
            },
            [this] {
                std::lock_guard l(mu);
                ++arrived;
                cv.notify_all();
                return saved;
            });
    }
    int starts() const {
        std::ifstream f(t.path("starts"));
        int n = 0;
        for (std::string line; std::getline(f, line);) ++n;
        return n;
    }
};

}  // namespace

TEST(EnvComfyUIQuery, OverlappingCallsShareOneStartOfAppPy) {
    FakeAppPy app;
    app.callers = 3;
    ComfyUIQuery q = app.query();
    std::vector<std::optional<ComfyUIAnswer>> answers(3);
    std::vector<std::thread> threads;
    for (auto& a : answers) threads.emplace_back([&] { a = q.get(app.t.root()).answer; });
    for (auto& th : threads) th.join();
    EXPECT_EQ(app.starts(), 1);
    for (const auto& a : answers) {
        ASSERT_TRUE(a);
        EXPECT_EQ(a->folder, fs::path("/h/ComfyUI"));
    }
    // Once answered, a later call asks again.
    EXPECT_TRUE(q.get(app.t.root()).answer);
    // The arrival count is never reset, so the fourth call passes the gate at once and starts
    // app.py a second time.
    EXPECT_EQ(app.starts(), 2);
}

TEST(EnvComfyUIQuery, AQuestionEndedByAnExceptionIsAskedAgainByTheCallsWaitingForIt) {
    FakeAppPy app;
    app.callers = 2;
    app.first_throws = true;
    ComfyUIQuery q = app.query();
    int threw = 0;
    std::vector<std::optional<ComfyUIAnswer>> answers(2);
    std::vector<std::thread> threads;
    for (auto& a : answers)
        threads.emplace_back([&] {
            try {
                a = q.get(app.t.root()).answer;
            } catch (const std::runtime_error&) {
                ++threw;  // only one thread can throw: the first question
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(threw, 1);
    // The exception is thrown before the interpreter starts, so the one recorded start belongs to
    // the repeated question.
    EXPECT_EQ(app.starts(), 1);
    EXPECT_EQ(std::count_if(answers.begin(), answers.end(), [](const auto& a) { return a.has_value(); }), 1);
}

TEST(EnvComfyUIQuery, SavedFolderIsReadFromAppPysStateFile) {
    TempTree t;
    // The expected value is JSON text, so a found folder keeps its quotes. A missing file, a
    // missing key and invalid JSON all give an empty string.
    struct Case {
        const char* text;  // nullptr: no file
        std::string want;
    } cases[] = {
        {nullptr, ""},
        {R"({"comfyui_port": 8190})", ""},
        {R"({"comfyui_dir": "/data/MyComfy", "comfyui_port": 8190})", R"("/data/MyComfy")"},
        {R"({"comfyui_dir": "/data/Other"})", R"("/data/Other")"},
        {"not json", ""},
    };
    for (const auto& c : cases) {
        fs::path state = t.path("state.json");
        // Removing the file first keeps one row's state from reaching the next.
        fs::remove(state);
        if (c.text) t.write("state.json", c.text);
        EXPECT_EQ(app_saved_comfyui_folder(state), c.want) << (c.text ? c.text : "(none)");
    }
}
