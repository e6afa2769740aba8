/*
 * Checks the native command table, argument conversion, concurrent tasks, event names and the
 * settings commands. A Rig wires a real Core to a temporary profile, a recording app and a
 * counting fake of the language-model server; Rig::call sends a command through that core and
 * gives nullopt for an unknown name, or an answer with an ok flag and a JSON value. Tests of
 * conversion and wiring go below that, to build_args and to Dispatchers made from their own rows.
 * Two tests read the page's scripts from the source tree, so a change there can fail a test here.
 */
#include "core/dispatch/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>

#include "../support/native/core_rig.h"
#include "../support/native/temp_profile.h"
#include "core/runtime/llm_control.h"
#include "core/runtime/services.h"
#include "core/settings/settings.h"
#include "core/settings/settings_commands.h"

using namespace kl;
using namespace kl::dispatch;
using json = nlohmann::json;

namespace {
// Counts starts and stops without launching anything. Starting does not set running, so a test
// that needs a running server sets the flag itself. The fields are atomic because set_llm_enabled
// is a task command and its handler may run off the test's thread.
struct FakeLlm : LlmControl {
    std::atomic<bool> running{false};
    std::atomic<int> starts{0}, stops{0};
    bool is_running() override { return running; }
    void start_in_background() override { ++starts; }
    void stop() override {
        ++stops;
        running = false;
    }
};

// The core as the program wires it, on a fresh profile, with a fake language-model server.
struct Rig {
    // Members are built in this order and destroyed in reverse. The profile must exist before the
    // core and outlive it, and llm and app must too, since the core is handed both.
    TempProfile profile;
    FakeLlm llm;
    kltest::RecordingApp app;
    Core core{app, kltest::borrowed(&llm)};
    Dispatcher& d = core.dispatcher();
    // Leaving out args sends an empty object; passing nullopt sends a raw byte payload instead,
    // which has no named arguments.
    std::optional<kltest::Answer> call(const std::string& name, std::optional<json> args = json::object()) {
        return kltest::call(core, name, std::move(args));
    }
};
}  // namespace

TEST(Dispatcher, TableHasEveryCommandOnceWithItsClass) {
    const std::set<std::string> tasks = {
        "set_llm_enabled",       "reset_app_settings", "check_version_status",
        "get_cpu_usage",         "get_gpu_usage",      "run_custom_nodes_install_requirements",
        "translate_prompt",      "llm_chat",           "restart_llm_server",
        "start_qwen_download",   "download_model",     "get_api_server_holder",
        "get_llm_server_holder",
    };
    const std::set<std::string> main_thread = {
        "get_llm_enabled",
        "get_auto_translate_setting",
        "set_auto_translate_setting",
        "get_llm_translate_prompt",
        "set_llm_translate_prompt",
        "get_llm_enhance_prompt",
        "set_llm_enhance_prompt",
        "get_api_format_setting",
        "set_api_format_setting",
        "get_prompt_assistant_visible",
        "set_prompt_assistant_visible",
        "get_selected_studio",
        "set_selected_studio",
        "get_app_version",
        "open_update_url",
        "open_support_url",
        "open_ad_url",
        "check_comfyui_status",
        "check_nvidia_gpu",
        "get_gpu_name",
        "check_qwen_model",
        "get_models_config",
        "save_user_models_config",
        "reset_user_models_config",
        "get_qwen_download_progress",
        "get_model_download_progress",
    };
    Rig r;
    std::set<std::string> seen_tasks, seen_main;
    for (auto& c : r.d.commands()) {
        // A name listed twice would make find return the same row for both entries, so the address
        // check fails for one of them. Comparing names would miss that, and so would the sets
        // below, which drop duplicates.
        EXPECT_EQ(r.d.find(c.name), &c) << c.name;  // each name once
        (c.exec == ExecClass::Task ? seen_tasks : seen_main).insert(c.name);
    }
    // Whole sets are compared, so a missing command, an extra one and one in the wrong class each
    // fail. A new command has to be added to one of the two lists above.
    EXPECT_EQ(seen_tasks, tasks);
    EXPECT_EQ(seen_main, main_thread);
}

// The page hands these names to the shell: each must be a native command.
TEST(Dispatcher, PageRoutesOnlyNativeCommandsToTheShell) {
    std::ifstream f(std::string(KL_SOURCE_DIR) + "/public/js/core/api.js");
    std::stringstream text;
    text << f.rdbuf();
    std::string src = text.str();
    // Captures the name between single quotes. A name in double quotes, or one with a capital
    // letter or a hyphen, is not picked up.
    std::regex quoted("'([a-z_0-9]+)'");
    Rig r;
    // The first text is also the tail of the second, and find takes the earliest match. Both lists
    // are therefore covered only while SHELL_COMMANDS stands before DIRECT_SHELL_COMMANDS in
    // api.js.
    for (const char* head : {"SHELL_COMMANDS = Object.freeze([", "DIRECT_SHELL_COMMANDS = Object.freeze(["}) {
        auto begin = src.find(head);
        // Stops here if the list is not found, because the substr below needs real positions.
        ASSERT_NE(begin, std::string::npos) << head;
        auto end = src.find("]);", begin);
        ASSERT_NE(end, std::string::npos);
        std::string list = src.substr(begin, end - begin);
        int names = 0;
        for (std::sregex_iterator it(list.begin(), list.end(), quoted), stop; it != stop; ++it, ++names)
            EXPECT_NE(r.d.find((*it)[1].str()), nullptr) << (*it)[1].str() << " is sent to the shell but not native";
        // Without this, an empty list or a change of quote style would let the loop pass with
        // nothing checked.
        EXPECT_GT(names, 0) << head;
    }
}

// Every native command the page's scripts name is in one of api.js's two lists (routed, or
// called directly through the shell's invoke), so no call reaches the shell unlisted.
// check_comfyui_status is the one native name the router sends to app.py, which checks
// the page's own ComfyUI port.
TEST(Dispatcher, PageNamesNativeCommandsOnlyFromItsLists) {
    // api.js is kept apart from the other scripts: it supplies the lists, and the others supply
    // the names in use. A command named only in api.js is therefore not examined.
    std::string api, scripts;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(KL_SOURCE_DIR) + "/public/js")) {
        if (entry.path().extension() != ".js") continue;
        std::stringstream text;
        text << std::ifstream(entry.path()).rdbuf();
        (entry.path().filename() == "api.js" ? api : scripts) += text.str();
    }
    std::string lists;
    for (const char* head : {"SHELL_COMMANDS = Object.freeze([", "DIRECT_SHELL_COMMANDS = Object.freeze(["}) {
        auto begin = api.find(head);
        ASSERT_NE(begin, std::string::npos) << head;
        lists += api.substr(begin, api.find("]);", begin) - begin);
    }
    Rig r;
    int named = 0;
    for (const auto& c : r.d.commands()) {
        // The quotes are part of the search text, so a command is not found inside a longer name,
        // such as llm_chat within another identifier.
        std::string quoted = std::string("'") + c.name + "'";
        if (scripts.find(quoted) == std::string::npos) continue;
        ++named;
        // For this one name the check is turned round: it must be absent from both lists. The
        // string_view makes the comparison go by text even if name is a plain char pointer.
        if (std::string_view(c.name) == "check_comfyui_status") EXPECT_EQ(lists.find(quoted), std::string::npos);
        else EXPECT_NE(lists.find(quoted), std::string::npos) << c.name << " is called but in neither list";
    }
    EXPECT_GT(named, 0);
}

TEST(Dispatcher, NamesMatchExactly) {
    Rig r;
    // A correct name must answer first; otherwise the refusals below would prove nothing.
    EXPECT_TRUE(r.call("get_llm_enabled"));
    // Near misses: changed case, a trailing space, one letter short, one letter over, and a last
    // letter swapped at the same length. Trimming, case folding or prefix matching would each let
    // one through.
    for (const char* bad : {"Get_llm_enabled", "get_llm_enabled ", "get_llm_enable", "get_llm_enabledx",
                            "check_comfyui_statuz", "", "GET_LLM_ENABLED"})
        EXPECT_FALSE(r.call(bad)) << bad;
}

TEST(Dispatcher, ArgumentConversion) {
    // Unknown members are ignored, and null passes for the optional workflow and for userConfig,
    // though userConfig must be present. Numbers are taken by JSON type, so 4.0 is refused for
    // concurrency just like 1.5. The limits differ: concurrency accepts 2^64 - 1, while maxRetries
    // accepts 4294967295, which is 2^32 - 1, and refuses the next number up.
    struct Case {
        const char* cmd;
        std::optional<json> args;  // nullopt: raw byte payload
        const char* error_key;     // nullptr: accepted
    } cases[] = {
        {"set_auto_translate_setting", json{{"enabled", "true"}}, "enabled"},
        {"set_auto_translate_setting", json{{"enabled", 1}}, "enabled"},
        {"set_auto_translate_setting", json::object(), "enabled"},
        {"set_auto_translate_setting", json{{"enabled", nullptr}}, "enabled"},
        {"set_auto_translate_setting", json{{"enabled", false}, {"extra", 1}}, nullptr},
        {"set_llm_enabled", std::nullopt, "enabled"},
        {"get_llm_enabled", std::nullopt, nullptr},
        {"set_selected_studio", json{{"workflow", "w"}}, "studio"},
        {"set_selected_studio", json{{"studio", "s"}, {"workflow", nullptr}}, nullptr},
        {"set_selected_studio", json{{"studio", "s"}, {"workflow", 3}}, "workflow"},
        {"set_llm_translate_prompt", json{{"prompt", ""}}, nullptr},
        {"start_qwen_download", json::object(), nullptr},
        {"start_qwen_download", json{{"concurrency", 18446744073709551615ull}}, nullptr},
        {"start_qwen_download", json{{"concurrency", 1.5}}, "concurrency"},
        {"start_qwen_download", json{{"concurrency", 4.0}}, "concurrency"},
        {"start_qwen_download", json{{"maxRetries", 4294967295ull}}, nullptr},
        {"start_qwen_download", json{{"maxRetries", 4294967296ull}}, "maxRetries"},
        {"download_model", json{{"filename", "a"}, {"maxRetries", -1}}, "maxRetries"},
        {"download_model", json{{"folder", "a"}}, "filename"},
        {"save_user_models_config", json{{"userConfig", nullptr}}, nullptr},
        {"save_user_models_config", json::object(), "userConfig"},
        {"llm_chat", json{{"messages", json::array({{{"role", "user"}, {"content", "x"}}})}}, nullptr},
        {"llm_chat", json{{"messages", json::array({{{"role", "user"}}})}}, "messages"},
        {"llm_chat", json{{"messages", "hi"}}, "messages"},
    };
    Rig r;
    for (const auto& c : cases) {
        // Only the conversion runs, not the handler, so the accepted download and chat rows start
        // no work. The result holds either the converted Args or an error text.
        auto built = build_args(*r.d.find(c.cmd), c.args);
        if (!c.error_key) {
            EXPECT_TRUE(std::holds_alternative<Args>(built)) << c.cmd << " " << (c.args ? c.args->dump() : "raw");
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(built))
                << c.cmd << " " << (c.args ? c.args->dump() : "raw");
            auto text = std::get<std::string>(built);
            // The error must name the argument in backquotes as well as the command, so a message
            // about a different argument does not pass.
            EXPECT_NE(text.find(std::string("`") + c.error_key + "`"), std::string::npos) << text;
            EXPECT_NE(text.find(c.cmd), std::string::npos) << text;
        }
    }
}

TEST(Dispatcher, ArgumentErrorRejectsWithoutTouchingSettings) {
    Rig r;
    auto a = r.call("set_auto_translate_setting", json{{"enabled", "true"}});
    // An answer that is present but not ok means the command was found and its arguments refused;
    // an unknown name would give no answer at all.
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    // A fresh profile has no settings file until something writes one, so its absence shows that
    // the setter never ran.
    EXPECT_FALSE(std::filesystem::exists(r.profile.config()));
}

// A row listed twice or left without its handler stops the wiring, naming the command,
// before any call can reach it.
TEST(Dispatcher, RefusesATableWithANameTwiceOrARowWithoutHandler) {
    Services services;
    TaskRunner tasks;
    auto ok = [](const Args&, Services&) -> Reply { return Ok{nullptr}; };
    const Command a{.name = "translate_prompt", .args = {}, .exec = ExecClass::Task, .handler = ok};
    const Command b{.name = "llm_chat", .args = {}, .exec = ExecClass::Task, .handler = ok};
    // A copy of a valid row with just the handler removed, so nothing else can cause the refusal.
    Command bare = b;
    bare.handler = nullptr;
    struct Case {
        const char* what;
        CommandTable rows;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"distinct rows", {a, b}, nullptr},
        {"a name twice", {a, b, a}, "command listed twice: translate_prompt"},
        {"no handler", {a, bare}, "command without a handler: llm_chat"},
    };
    for (auto& c : cases) {
        try {
            // The check happens in the constructor, which throws std::logic_error. With rows a, b,
            // a the second translate_prompt is the duplicate, and the message names it.
            Dispatcher d{services, tasks, c.rows};
            // Reached only when the constructor did not throw, so a case that expects an error
            // fails here.
            EXPECT_EQ(c.error, nullptr) << c.what;
            EXPECT_EQ(d.commands().size(), c.rows.size()) << c.what;
        } catch (const std::logic_error& e) {
            ASSERT_NE(c.error, nullptr) << c.what << ": " << e.what();
            EXPECT_EQ(std::string(e.what()), c.error) << c.what;
        }
    }
    // The program's own table passes.
    EXPECT_NO_THROW((Dispatcher(services, tasks, all_commands())));
}

TEST(Dispatcher, TaskCommandsRunConcurrently) {
    Rig r;
    std::promise<void> both_started;
    std::atomic<int> started{0};
    // A shared_future lets both handlers wait on the same signal; a plain future can be waited on
    // and read by one owner only.
    auto gate = std::make_shared<std::shared_future<void>>(both_started.get_future().share());
    // The program's row with a handler that waits for a second call.
    Command row = *r.d.find("translate_prompt");
    // Replaces the handler in a copy of the row, so the core's own table keeps the real one. The
    // lambda holds references to locals of this test, which must outlive both calls.
    row.handler = [&](const Args& a, Services&) -> Reply {
        // The atomic increment yields 2 for exactly one of the two calls, so the promise is set
        // once; setting it again would throw. If tasks ran one after another, the first would wait
        // for good and the test would hang rather than fail.
        if (++started == 2) both_started.set_value();
        gate->wait();  // only returns when the other call runs at the same time
        return Ok{a.text("prompt")};
    };
    Dispatcher d{r.core.services(), r.core.tasks(), {row}};
    std::promise<json> p1, p2;
    // The two prompts differ so that the results also show each reply reaching its own callback.
    d.invoke_handler("translate_prompt", json{{"prompt", "one"}}, [&](bool, const json& v) { p1.set_value(v); });
    d.invoke_handler("translate_prompt", json{{"prompt", "two"}}, [&](bool, const json& v) { p2.set_value(v); });
    EXPECT_EQ(p1.get_future().get(), "one");
    EXPECT_EQ(p2.get_future().get(), "two");
    // The futures are ready as soon as the callbacks set them, while the task threads may still be
    // finishing. Joining here keeps those threads from using the dispatcher, the gate or the
    // promises after they are destroyed.
    r.core.tasks().join_all();
}

// An event goes out only under a name of letters, digits, '-', '/', ':' and '_'; a reply
// and an event payload keep the order their builder gave the members.
TEST(Dispatcher, EventNamesAreCheckedAndPayloadOrderKept) {
    struct Case {
        const char* name;
        bool sent;
    } cases[] = {{"model_download_progress", true},
                 {"menu-about", true},
                 {"a/B:9_-", true},
                 {"", false},
                 {"bad name", false},
                 {"dot.name", false},
                 {"名前", false},
                 {"a\nb", false}};
    for (const auto& c : cases) {
        // A new app for each case, so the recorded events are only those of this one emit.
        kltest::RecordingApp app;
        // The keys are given as z, then a. A container that sorts its keys would write a first and
        // fail the text comparison below.
        EXPECT_EQ(app.emit(c.name, nlohmann::ordered_json{{"z", 1}, {"a", 2}}), c.sent) << c.name;
        auto texts = app.event_texts();
        // A refused name must record nothing, besides making emit return false. As an ASSERT it
        // also protects the texts[0] access below.
        ASSERT_EQ(texts.size(), c.sent ? 1u : 0u) << c.name;
        if (c.sent) {
            EXPECT_EQ(texts[0], std::make_pair(std::string(c.name), std::string(R"({"z":1,"a":2})")));
        }
    }
}

// No settings file has been written here, so each getter has to supply its own default. The studio
// has none and answers null.
TEST(SettingsCommands, FreshDefaults) {
    Rig r;
    EXPECT_EQ(r.call("get_llm_enabled")->value, true);
    EXPECT_EQ(r.call("get_auto_translate_setting")->value, true);
    EXPECT_EQ(r.call("get_prompt_assistant_visible")->value, true);
    EXPECT_EQ(r.call("get_api_format_setting")->value, "curl");
    EXPECT_EQ(r.call("get_llm_translate_prompt")->value, settings::kDefaultTranslatePrompt);
    EXPECT_EQ(r.call("get_llm_enhance_prompt")->value, settings::kDefaultEnhancePrompt);
    EXPECT_TRUE(r.call("get_selected_studio")->value.is_null());
}

TEST(SettingsCommands, SettersRoundTrip) {
    Rig r;
    // The setter answers null on success, and "xml" comes back as given, although the default is
    // "curl".
    EXPECT_TRUE(r.call("set_api_format_setting", json{{"format", "xml"}})->value.is_null());
    EXPECT_EQ(r.call("get_api_format_setting")->value, "xml");
    // Here prompt_assistant_visible is true in the file before the setter runs. Afterwards the
    // getter answers false while that key still reads true, so the setter stores its value under
    // another key, and the getter prefers that one.
    r.profile.write_config(R"({"prompt_assistant_visible":true})");
    r.call("set_prompt_assistant_visible", json{{"visible", false}});
    EXPECT_EQ(r.call("get_prompt_assistant_visible")->value, false);
    auto obj = settings::read_object();
    EXPECT_EQ((*obj)["prompt_assistant_visible"], true);
    r.call("set_selected_studio", json{{"studio", "S1"}, {"workflow", "W"}});
    // Leaving out workflow keeps the stored one: after S1 with W and then S2 alone, the file holds
    // S2 with W.
    r.call("set_selected_studio", json{{"studio", "S2"}});
    obj = settings::read_object();
    EXPECT_EQ((*obj)["selected_studio"], "S2");
    EXPECT_EQ((*obj)["selected_workflow"], "W");
}

TEST(SettingsCommands, LlmSwitchKeepsAliasesAndStartsOrStops) {
    Rig r;
    // useLLM is an alias that the getter honours while use_llm is absent. The setter writes
    // use_llm and leaves the alias alone, so the file then holds both with opposite values and
    // use_llm decides.
    r.profile.write_config(R"({"useLLM":false})");
    EXPECT_EQ(r.call("get_llm_enabled")->value, false);
    r.call("set_llm_enabled", json{{"enabled", true}});
    auto obj = settings::read_object();
    EXPECT_EQ((*obj)["useLLM"], false);
    EXPECT_EQ((*obj)["use_llm"], true);
    EXPECT_EQ(r.call("get_llm_enabled")->value, true);
    EXPECT_EQ(r.llm.starts, 1);
    // Set by hand, because the fake's start only counts. The handler asks is_running before it
    // starts the server, so this decides whether the next call starts it again.
    r.llm.running = true;
    r.call("set_llm_enabled", json{{"enabled", true}});
    EXPECT_EQ(r.llm.starts, 1);  // no second start while it runs
    r.call("set_llm_enabled", json{{"enabled", false}});
    EXPECT_EQ(r.llm.stops, 1);
    EXPECT_EQ(r.call("get_llm_enabled")->value, false);
}

TEST(SettingsCommands, ResetLeavesOnlyUseLlm) {
    Rig r;
    r.profile.write_config(R"({"a":1,"window_width":900,"debug":true,"custom_python_path":"/x"})");
    // Capturing must begin before the call, since the log lines it checks are written during the
    // reset.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(r.call("reset_app_settings")->value.is_null());
    std::string err = testing::internal::GetCapturedStderr();
    // The whole text is compared, so the two-space indent and the missing final newline count too,
    // and the window size and Python path must be gone.
    EXPECT_EQ(r.profile.read_config(), "{\n  \"use_llm\": true\n}");
    auto enabled = err.find("[LLM] LLM support enabled by user setting.");
    auto reset = err.find("[Settings] App settings have been reset to defaults.");
    ASSERT_NE(enabled, std::string::npos);
    ASSERT_NE(reset, std::string::npos);
    // The language-model line must come before the reset line in the log.
    EXPECT_LT(enabled, reset);
}

// A setter whose change could not be written answers an error instead of null; the
// language-model switch still follows the new value.
TEST(SettingsCommands, SettersAnswerAnErrorWhenTheFileCannotBeWritten) {
    Rig r;
    // A file where the settings folder should be: nothing can be written below it.
    std::filesystem::remove_all(r.profile.settings_dir());
    // The temporary stream closes at the end of this statement, so the blocking file is in place
    // before the first setter runs.
    std::ofstream(r.profile.settings_dir()) << "not a folder";
    const std::pair<const char*, json> setters[] = {
        {"set_auto_translate_setting", {{"enabled", false}}},
        {"set_prompt_assistant_visible", {{"visible", false}}},
        {"set_api_format_setting", {{"format", "curl"}}},
        {"set_llm_translate_prompt", {{"prompt", "p"}}},
        {"set_llm_enhance_prompt", {{"prompt", "p"}}},
        {"set_selected_studio", {{"studio", "s"}}},
        {"set_llm_enabled", {{"enabled", true}}},
    };
    for (const auto& [name, args] : setters) {
        auto a = r.call(name, args);
        ASSERT_TRUE(a) << name;
        EXPECT_FALSE(a->ok) << name;
        // Only the fixed opening of the message is checked; the text after the colon is left open.
        EXPECT_TRUE(a->value.is_string() &&
                    a->value.get<std::string>().starts_with("設定ファイルに書き込めませんでした: "))
            << name << " " << a->value.dump();
    }
    // Among these setters only set_llm_enabled reaches the server, so one start shows that it
    // acted although its write failed.
    EXPECT_EQ(r.llm.starts, 1);
    // Once the folder can be made again, the same setters answer null.
    std::filesystem::remove(r.profile.settings_dir());
    for (const auto& [name, args] : setters) {
        auto a = r.call(name, args);
        EXPECT_TRUE(a && a->ok && a->value.is_null()) << name;
    }
}
