/*
 * Offers the language-model features to the page as a table of named commands. The handlers pass
 * their arguments on and turn the outcome into a reply, Ok with a value or Err with a text.
 * Translation and chat run with a fresh config at its default port and limits, to which only the
 * key source is added.
 */
#include "core/llm/llm_commands.h"

#include "core/llm/llama_server.h"
#include "core/llm/model_check.h"
#include "core/llm/prompt_service.h"
#include "core/platform/socket_table.h"
#include "core/runtime/services.h"

namespace kl::llm {
using namespace kl::dispatch;

namespace {
Reply answer(const Result<std::string>& r) {
    if (r) return Ok{*r};
    return Err{r.error()};
}

// Hands over a way to ask for the key instead of the key itself, so each attempt of a request
// reads the current one. It keeps the bare pointer, so `llm` must outlive the returned function.
// Null gives an empty key, and then no Authorization header is sent.
std::function<std::string()> key_of(LlmControl* llm) {
    return [llm] { return llm ? llm->api_key() : std::string(); };
}
}  // namespace

CommandTable llm_commands() {
    using enum ArgType;
    using enum ExecClass;
    return {
        {.name = "translate_prompt",
         .args = {{"prompt", Text}},
         .exec = Task,
         .handler = [](const Args& a, Services& s) -> Reply {
             TranslateConfig cfg;
             cfg.api_key = key_of(s.llm);
             return answer(translate_prompt(a.text("prompt"), s.llm, cfg));
         }},
        {.name = "llm_chat",
         .args = {{"messages", Messages}},
         .exec = Task,
         .handler = [](const Args& a, Services& s) -> Reply {
             auto messages = parse_chat_messages(a.get("messages"));
             // A list that cannot be parsed ends here, before anything is sent.
             if (!messages) return Err{messages.error()};
             ChatConfig cfg;
             cfg.api_key = key_of(s.llm);
             return answer(llm_chat(*messages, cfg));
         }},
        // Who listens on the server's port, for the page's own request to it: "ours",
        // "other" (another user's program, which gets nothing), "none" or "unknown".
        {.name = "get_llm_server_holder",
         .args = {},
         .exec = Task,
         .handler = [](const Args&, Services&) -> Reply {
             return Ok{platform::port_holder_name(platform::loopback_port_holder(ServerConfig{}.port))};
         }},
        {.name = "check_qwen_model",
         .args = {},
         .exec = Main,
         .handler = [](const Args&, Services&) -> Reply { return Ok{to_json(check_qwen_model())}; }},
        {.name = "restart_llm_server",
         .args = {},
         .exec = Task,
         .handler = [](const Args&, Services& s) -> Reply {
             if (s.llm) s.llm->restart();
             return Ok{nullptr};
         }},
    };
}

}  // namespace kl::llm
