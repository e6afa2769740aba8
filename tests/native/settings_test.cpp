/*
 * Exercises the settings store on a throwaway profile: what reads make of a good, damaged or
 * missing config.json, how writes merge keys into it, and which permissions the folder and its
 * files end up with. The settings functions take no folder argument and find the profile by
 * themselves, so a TempProfile has to exist before the first call. A write reads the present file,
 * changes the given keys and replaces the file, and the tests with several writers check that none
 * of those steps interleave. Start-up work, remove_leftovers and prepare_at_start, is called by
 * hand.
 */
#include "core/settings/settings.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "../support/native/temp_profile.h"
#include "core/downloader/catalogue.h"
#include "core/llm/server_log.h"
#include "core/platform/file_lock.h"
#include "core/platform/files.h"
#include "core/settings/settings_commands.h"
#include "core/version/version_check.h"

using namespace kl::settings;
using json = nlohmann::json;
// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the writer
// processes inherit this environment.
extern char** environ;

namespace {
// Files in the settings folder other than config.json and its lock file, sorted.
std::vector<std::string> files_beside_config(const TempProfile& p) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(p.settings_dir())) {
        std::string name = e.path().filename().string();
        if (name != "config.json" && name != "config.json.lock") out.push_back(name);
    }
    // Directory order is unspecified; sorting makes the list comparable.
    std::sort(out.begin(), out.end());
    return out;
}

// Spells out names and default itself, so it covers the general form of read_bool; the last test
// covers the form that looks them up in the table.
bool get_assistant_visible() {
    return read_bool("show_prompt_assistant", {"prompt_assistant_visible", "assistant_panel_visible"}, true);
}
}  // namespace

// Names are tried in order and the first one present ends the search, whatever its type. A file
// that is not a valid JSON object counts as having no keys, so the default of true applies.
TEST(SettingsRead, FirstPresentNameDecidesAlone) {
    struct Case {
        const char* file;
        bool llm;
        bool assistant;
    } cases[] = {
        {R"({"use_llm":"false","useLLM":false})", true, true},  // wrong type at the deciding name: default
        {R"({"useLLM":false})", false, true},
        {R"({"llm_support":false})", false, true},
        {R"({"use_llm":null,"useLLM":false})", true, true},  // null decides too
        {R"({"use_llm":false})", false, true},
        {R"({"prompt_assistant_visible":false,"assistant_panel_visible":true})", true, false},
        {R"({"assistant_panel_visible":false})", true, false},
        {R"({"show_prompt_assistant":1})", true, true},
        {"", true, true},
        {"[]", true, true},
        {"{", true, true},
        {"\xEF\xBB\xBF{\"use_llm\":false}", true, true},  // a byte-order mark is not JSON
        {"{\"use_llm\":false} x", true, true},
        {"{\"use_llm\":false,\"bad\":\"\xff\"}", true, true},  // not UTF-8
        {"  {\"use_llm\":false}\n", false, true},
    };
    for (const auto& c : cases) {
        // A new profile per case keeps one file's content from reaching the next.
        TempProfile p;
        p.write_config(c.file);
        EXPECT_EQ(get_llm_enabled(), c.llm) << c.file;
        EXPECT_EQ(get_assistant_visible(), c.assistant) << c.file;
    }
}

TEST(SettingsRead, TextDefaultsAndExactValues) {
    TempProfile p;
    EXPECT_EQ(read_string("api_format", {}, "powershell"), "powershell");
    EXPECT_TRUE(std::filesystem::is_directory(p.settings_dir()));  // a read creates the folder
    EXPECT_EQ(get_llm_translate_prompt(), kDefaultTranslatePrompt);
    // The byte counts pin the built-in prompts, so an accidental edit to either text is likely to
    // show here.
    EXPECT_EQ(std::string(kDefaultTranslatePrompt).size(), 606u);
    EXPECT_EQ(std::string(kDefaultEnhancePrompt).size(), 857u);
    p.write_config(R"({"llm_translate_prompt":"","api_format":42})");
    // An empty text is a stored choice and is returned as it is; the number under api_format has
    // the wrong type and gives the default.
    EXPECT_EQ(get_llm_translate_prompt(), "");
    EXPECT_EQ(read_string("api_format", {}, "powershell"), "powershell");
}

// Unlike the boolean settings, a wrong type here moves on to the next name: 5 is passed over and
// "W" is taken. An empty text is still a text and ends the search.
TEST(SettingsRead, SelectedStudioFallsThroughWrongType) {
    struct Case {
        const char* file;
        std::optional<std::string> want;
    } cases[] = {
        {"{}", std::nullopt},
        {R"({"selected_studio":5,"selected_workflow":"W"})", "W"},
        {R"({"selected_studio":"","selected_workflow":"W"})", ""},
        {R"({"selected_studio":"S"})", "S"},
        {R"({"selected_workflow":null})", std::nullopt},
    };
    for (const auto& c : cases) {
        TempProfile p;
        p.write_config(c.file);
        EXPECT_EQ(get_selected_studio(), c.want) << c.file;
    }
}

TEST(SettingsWrite, WrittenFormGolden) {
    TempProfile p;
    p.write_config(
        R"({"zeta":{"b":[],"a":{}},"window_width":1280.0,"debug":true,"useLLM":false,"n":12,"s":"日本語\t\"q\"\u0001"})");
    EXPECT_TRUE(write({{"api_format", "curl"}}));
    // Keys are sorted at every level, so zeta moves last and its a comes before b. Untouched keys
    // survive, 1280.0 keeps its fraction, Japanese stays unescaped while control characters are
    // escaped, and no line break follows the last brace.
    const char* golden =
        "{\n"
        "  \"api_format\": \"curl\",\n"
        "  \"debug\": true,\n"
        "  \"n\": 12,\n"
        "  \"s\": \"日本語\\t\\\"q\\\"\\u0001\",\n"
        "  \"useLLM\": false,\n"
        "  \"window_width\": 1280.0,\n"
        "  \"zeta\": {\n"
        "    \"a\": {},\n"
        "    \"b\": []\n"
        "  }\n"
        "}";
    EXPECT_EQ(p.read_config(), golden);
}

TEST(SettingsWrite, FreshFileHoldsOnlyWrittenKey) {
    TempProfile p;
    EXPECT_TRUE(write({{"api_format", "curl"}}));
    // Defaults are not written out, so a later change of a default still reaches users who did not
    // choose a value.
    EXPECT_EQ(p.read_config(), "{\n  \"api_format\": \"curl\"\n}");
    EXPECT_TRUE(write({{"window_width", 1280.0}}));
    EXPECT_NE(p.read_config().find("\"window_width\": 1280.0"), std::string::npos);
}

TEST(SettingsWrite, UnparsableFileIsKeptAside) {
    TempProfile p;
    p.write_config("{ not json");
    // The write starts over from an empty object and succeeds, and the old bytes stay available
    // under another name.
    EXPECT_TRUE(write({{"api_format", "curl"}}));
    EXPECT_EQ(p.read_config(), "{\n  \"api_format\": \"curl\"\n}");
    EXPECT_EQ(TempProfile::read_file(p.settings_dir() / "config.json.bad"), "{ not json");
}

// A file that cannot be read may still hold good settings, so the write fails instead of starting
// afresh as it does for an unparsable one.
TEST(SettingsWrite, UnreadableFileIsNeverOverwritten) {
    if (geteuid() == 0) {
        // root reads any file; stand in for an unreadable file with a folder in its place.
        TempProfile p;
        std::filesystem::create_directories(p.config());
        EXPECT_FALSE(write({{"api_format", "curl"}}));
        EXPECT_TRUE(std::filesystem::is_directory(p.config()));
        return;
    }
    TempProfile p;
    p.write_config(R"({"keep":1})");
    std::filesystem::permissions(p.config(), std::filesystem::perms::none);
    auto written = write({{"api_format", "curl"}});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(),
              "設定ファイルに書き込めませんでした: 読み込めない設定ファイルは上書きしません: " + p.config().string());
    // The rights have to come back before the test can read the file and see that its content is
    // unchanged.
    std::filesystem::permissions(p.config(), std::filesystem::perms::owner_all);
    EXPECT_EQ(p.read_config(), R"({"keep":1})");
}

TEST(SettingsWrite, NoLostUpdateUnderConcurrentWriters) {
    TempProfile p;
    constexpr int kPerThread = 60;
    auto writer = [](const char* prefix) {
        // The keys differ between the threads, a0 to a59 and b0 to b59, so 120 must remain. A
        // write based on an outdated read would drop the other thread's key.
        for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(write({{std::string(prefix) + std::to_string(i), i}}));
    };
    std::thread a(writer, "a"), b(writer, "b");
    a.join();
    b.join();
    auto obj = read_object();
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->size(), 2u * kPerThread);
    // An empty list means that no temporary file and no copy set aside as broken was left by the
    // contention.
    EXPECT_EQ(files_beside_config(p), std::vector<std::string>{});
}

// A lock inside one process could satisfy the thread test; separate processes need one that the
// system enforces between them.
TEST(SettingsWrite, TwoProcessesWritingAtOnceLoseNothing) {
    TempProfile p;
    constexpr int kPerProcess = 80;
    std::vector<pid_t> writers;
    for (const char* prefix : {"a", "b"}) {
        std::string count = std::to_string(kPerProcess);
        // posix_spawn wants pointers to non-const characters, hence the casts. The count string
        // must live until the call returns.
        char* argv[] = {const_cast<char*>(KL_SETTINGS_WRITER), const_cast<char*>(prefix), count.data(), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, KL_SETTINGS_WRITER, nullptr, nullptr, argv, environ), 0);
        writers.push_back(pid);
    }
    // Waiting starts after both writers have been spawned, so that they can overlap.
    for (pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto obj = read_object();
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->size(), 2u * kPerProcess);
    EXPECT_EQ(files_beside_config(p), std::vector<std::string>{});
}

TEST(SettingsWrite, EveryUnparsableFileIsKeptAsideWithoutReplacingAnEarlierOne) {
    TempProfile p;
    // The second text is valid JSON but not an object, and the third starts with a byte-order
    // mark; both are treated like broken text.
    const std::vector<std::string> broken = {"{ not json", "[1, 2]", "\xEF\xBB\xBF{}"};
    for (const auto& text : broken) {
        p.write_config(text);
        EXPECT_TRUE(write({{"api_format", "curl"}}));
    }
    EXPECT_EQ(TempProfile::read_file(p.settings_dir() / "config.json.bad"), broken[0]);
    // The first free name is taken: .bad, then .bad.1, then .bad.2, so an earlier copy is not
    // lost.
    EXPECT_EQ(TempProfile::read_file(p.settings_dir() / "config.json.bad.1"), broken[1]);
    EXPECT_EQ(TempProfile::read_file(p.settings_dir() / "config.json.bad.2"), broken[2]);
    EXPECT_EQ(p.read_config(), "{\n  \"api_format\": \"curl\"\n}");
}

TEST(SettingsWrite, LeftoverTemporaryFilesAreRemovedAtStart) {
    TempProfile p;
    p.write_config(R"({"keep":1})");
    for (const char* name : {"config.json.tmp-4242-0", "config.json.tmp-1-17", "models.json", "server.log"})
        std::ofstream(p.settings_dir() / name) << "x";
    // The name pattern decides: the two config.json.tmp- files go, whatever numbers follow, while
    // other files in the folder stay.
    remove_leftovers();
    EXPECT_EQ(files_beside_config(p), (std::vector<std::string>{"models.json", "server.log"}));
    EXPECT_EQ(p.read_config(), R"({"keep":1})");
}

namespace {
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    // lstat looks at a link itself and not at its target. The value for failure lies outside
    // 07777, so a missing file cannot match an expected mode.
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 01000000;
}

// The umask belongs to the whole process; the destructor puts the former one back even when an
// assertion leaves the test early.
struct Umask {
    mode_t before;
    explicit Umask(mode_t m) : before(::umask(m)) {}
    ~Umask() { ::umask(before); }
};
}  // namespace

// What the program writes in the settings folder is the user's alone, whatever the umask:
// a new folder 0700, each file created 0600.
TEST(SettingsFolder, EverythingWrittenThereIsPrivate) {
    TempProfile p;
    // With a umask of 0 the system takes no rights away, so 0700 and 0600 must come from the modes
    // the program itself asks for.
    Umask open_to_all(0);
    const auto dir = settings_dir();
    EXPECT_EQ(mode_of(dir), 0700u);
    ASSERT_TRUE(write({{"api_format", "curl"}}));
    ASSERT_TRUE(kl::downloader::save_user_models_config(dir, json::object()));
    kl::version::save_version_file("chkversion.xml", "<v/>");
    ASSERT_TRUE(kl::platform::append_line(dir / "server.log", "line"));
    {
        auto [tx, rx] = kl::llm::LineChannel::make(4);
        std::thread writer(kl::llm::llama_log_writer, dir / "llama_server.log", std::move(rx));
        (void)tx.send("prompt");
        // Dropping the sender closes the channel and lets the log writer finish. It has to come
        // before join, which would otherwise wait on a thread still expecting lines.
        tx.reset();
        writer.join();
    }
    for (const char* name : {"config.json", "models.json", "chkversion.xml", "server.log", "llama_server.log"})
        EXPECT_EQ(mode_of(dir / name), 0600u) << name;
}

// At start the folder and what is ours in it lose every right of other users; links and
// what they lead to are left alone.
TEST(SettingsFolder, StartTightensWhatWasLeftOpen) {
    TempProfile p;
    const auto dir = p.settings_dir();
    std::filesystem::create_directories(dir / "presets");
    // Lies outside the settings folder but is linked from inside it, to show whether tightening
    // follows links.
    const auto outside = p.dir() / "elsewhere.json";
    for (const auto& f : {dir / "config.json", dir / "frontend.log", dir / "presets" / "presets_jp.json", outside})
        std::ofstream(f) << "{}";
    std::filesystem::create_symlink(outside, dir / "linked.json");
    // The modes are set explicitly because those given at creation depend on the umask of whoever
    // runs the test.
    for (const auto& f : {dir / "config.json", dir / "presets" / "presets_jp.json", outside}) ::chmod(f.c_str(), 0644);
    ::chmod((dir / "frontend.log").c_str(), 0664);
    ::chmod((dir / "presets").c_str(), 0755);
    ::chmod(dir.c_str(), 0755);
    prepare_at_start();
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "presets"), 0700u);
    EXPECT_EQ(mode_of(dir / "config.json"), 0600u);
    EXPECT_EQ(mode_of(dir / "frontend.log"), 0600u);
    EXPECT_EQ(mode_of(dir / "presets" / "presets_jp.json"), 0600u);
    // Still 0644: changing the mode through linked.json would have altered this file.
    EXPECT_EQ(mode_of(outside), 0644u);
    EXPECT_EQ(p.read_config(), "{}");
}

TEST(SettingsWrite, LockFileHasOneHolderAtATime) {
    TempProfile p;
    // Called for its side effect: the folder must exist before a lock file can be created in it.
    settings_dir();
    auto held = kl::platform::FileLock::acquire(p.settings_dir() / "config.json.lock");
    ASSERT_TRUE(held);
    // The first lock is still held by this very process, so the refusal shows that a lock belongs
    // to its holder object and not to the process. The short limit makes the second attempt give
    // up instead of waiting on.
    auto second = kl::platform::FileLock::acquire(p.settings_dir() / "config.json.lock", std::chrono::milliseconds(20));
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("locked"), std::string::npos) << second.error();
}

// Each key once; the table's aliases and fallbacks are what the readers use.
TEST(SettingsKeys, OneTableOfNamesAliasesAndFallbacks) {
    // Names and aliases share one set, so an alias that repeats another key's name is caught as
    // well.
    std::set<std::string> names;
    for (const auto& k : keys()) {
        EXPECT_TRUE(names.insert(k.name).second) << k.name;
        for (const auto& a : k.aliases) EXPECT_TRUE(names.insert(a).second) << a;
    }
    // An unknown name throws, so a misspelt key does not quietly read as a default.
    EXPECT_THROW(key("no_such_setting"), std::out_of_range);
    TempProfile p;
    // Linux has cURL at hand; a stored choice is kept.
    EXPECT_EQ(read_string("api_format"), "curl");
    EXPECT_EQ(read_string("llm_enhance_prompt"), kDefaultEnhancePrompt);
    EXPECT_TRUE(read_bool("show_prompt_assistant"));
    // Two of the values are stored under aliases, so the short forms below must find them through
    // the table.
    p.write_config(R"({"assistant_panel_visible":false,"useLLM":false,"api_format":"powershell"})");
    EXPECT_EQ(read_string("api_format"), "powershell");
    EXPECT_FALSE(read_bool("show_prompt_assistant"));
    EXPECT_FALSE(read_bool("use_llm"));
}
