/*
 * Turns page commands into reads and writes of config.json through settings.h, answering with a
 * value, null or an error. No value is cached here, so a getter goes back to the file on every
 * call. Commands that map to one key come in pairs built by add_pair, while the language-model
 * switch, the studio selection and the reset have handlers of their own. The switch and the reset
 * share apply_llm_enabled, which saves first and then starts or stops the server.
 */
#include "core/settings/settings_commands.h"

#include "core/runtime/llm_control.h"
#include "core/runtime/services.h"
#include "core/settings/settings.h"
#include "core/util/log.h"

namespace kl::settings {
using namespace kl::dispatch;

bool get_llm_enabled() { return read_bool("use_llm"); }
std::string get_llm_translate_prompt() { return read_string("llm_translate_prompt"); }

// An empty string counts as found. With selected_studio set to 5 and selected_workflow set to "a",
// the result is "a".
std::optional<std::string> get_selected_studio() {
    auto obj = read_object();
    if (!obj) return std::nullopt;
    // Unlike the alias rule, a wrong-typed selected_studio does not end the search.
    for (const char* key : {"selected_studio", "selected_workflow"})
        if (auto it = obj->find(key); it != obj->end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

// The save's outcome is held back and returned last, so a caller can get an error although the
// server has already been told to start or stop.
Status apply_llm_enabled(LlmControl* llm, bool enabled) {
    Status saved = save_llm_enabled(enabled);
    if (enabled) {
        log::llm("LLM support enabled by user setting.");
        if (llm && !llm->is_running()) llm->start_in_background();
    } else {
        log::llm("LLM support disabled by user setting. Terminating server...");
        if (llm) llm->stop();
    }
    return saved;
}

namespace {
// A setter answers null once the change is on disk, else the reason it is not.
Reply saved(const Status& s) {
    if (!s) return Err{s.error()};
    return Ok{nullptr};
}

using enum ArgType;
using enum ExecClass;

// A getter/setter pair of commands over one key of the settings table, of type
// Boolean or Text.
struct Pair {
    const char* getter;
    const char* setter;
    const char* arg;
    const char* key;
    ArgType type;
};

// Both handlers capture the Pair by value because the caller's object is a loop element that is
// gone when they run. Only its pointers are copied, so the strings must live as long as the table,
// as literals do.
void add_pair(CommandTable& out, const Pair& p) {
    out.push_back({.name = p.getter, .args = {}, .exec = Main, .handler = [p](const Args&, Services&) -> Reply {
                       return Ok{p.type == Boolean ? json(read_bool(p.key)) : json(read_string(p.key))};
                   }});
    // The argument's type is checked before the handler runs.
    out.push_back(
        {.name = p.setter, .args = {{p.arg, p.type}}, .exec = Main, .handler = [p](const Args& a, Services&) -> Reply {
             // The value is stored under the key's current name only. A member under an older name
             // stays in the file, but the current name is read first and wins.
             return saved(write({{p.key, a.get(p.arg)}}));
         }});
}
}  // namespace

CommandTable settings_commands() {
    CommandTable out = {
        {.name = "get_llm_enabled",
         .args = {},
         .exec = Main,
         .handler = [](const Args&, Services&) -> Reply { return Ok{get_llm_enabled()}; }},
        {.name = "set_llm_enabled",
         .args = {{"enabled", Boolean}},
         .exec = Task,
         .handler = [](const Args& a, Services& s) -> Reply {
             return saved(apply_llm_enabled(s.llm, a.boolean("enabled")));
         }},
        {.name = "get_selected_studio",
         .args = {},
         .exec = Main,
         .handler = [](const Args&, Services&) -> Reply {
             auto v = get_selected_studio();
             return Ok{v ? json(*v) : json(nullptr)};
         }},
        {.name = "set_selected_studio",
         .args = {{"studio", Text}, {.key = "workflow", .type = Text, .optional = true}},
         .exec = Main,
         .handler = [](const Args& a, Services&) -> Reply {
             // Both members go into one write, so they reach the file together. Without a workflow
             // argument, a stored selected_workflow stays as it was.
             std::vector<std::pair<std::string, json>> members{{"selected_studio", a.text("studio")}};
             if (auto w = a.opt_text("workflow")) members.emplace_back("selected_workflow", *w);
             return saved(write(members));
         }},
        {.name = "reset_app_settings",
         .args = {},
         .exec = Task,
         .handler = [](const Args&, Services& s) -> Reply {
             (void)remove_config();
             // The reset answers null whatever the switch's save did (the file is gone either way).
             (void)apply_llm_enabled(s.llm, true);
             log::settings("App settings have been reset to defaults.");
             return Ok{nullptr};
         }},
    };
    // Command names and keys need not match: get_auto_translate_setting reads
    // auto_translate_prompt. Each key has to be in the settings table, which supplies its
    // fallback.
    for (const Pair& p : {
             Pair{"get_auto_translate_setting", "set_auto_translate_setting", "enabled", "auto_translate_prompt",
                  Boolean},
             Pair{"get_prompt_assistant_visible", "set_prompt_assistant_visible", "visible", "show_prompt_assistant",
                  Boolean},
             Pair{"get_llm_translate_prompt", "set_llm_translate_prompt", "prompt", "llm_translate_prompt", Text},
             Pair{"get_llm_enhance_prompt", "set_llm_enhance_prompt", "prompt", "llm_enhance_prompt", Text},
             Pair{"get_api_format_setting", "set_api_format_setting", "format", "api_format", Text},
         })
        add_pair(out, p);
    return out;
}

}  // namespace kl::settings
