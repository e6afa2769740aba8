#include "core/llm/llm_commands.h"

#include "core/llm/model_check.h"
#include "core/llm/prompt_service.h"
#include "core/runtime/services.h"

namespace kl::llm {
using namespace kl::dispatch;

namespace {
Reply answer(const Result<std::string>& r) {
    if (r) return Ok{*r};
    return Err{r.error()};
}
}  // namespace

void register_llm_commands(Dispatcher& d) {
    d.set_handler("translate_prompt", [](const Args& a, Services& s) -> Reply {
        return answer(translate_prompt(a.text("prompt"), s.llm));
    });
    d.set_handler("llm_chat", [](const Args& a, Services&) -> Reply {
        auto messages = parse_chat_messages(a.get("messages"));
        if (!messages) return Err{messages.error()};
        return answer(llm_chat(*messages));
    });
    d.set_handler("check_qwen_model", [](const Args&, Services&) -> Reply { return Ok{to_json(check_qwen_model())}; });
    d.set_handler("restart_llm_server", [](const Args&, Services& s) -> Reply {
        if (s.llm) s.llm->restart();
        return Ok{nullptr};
    });
}

}  // namespace kl::llm
