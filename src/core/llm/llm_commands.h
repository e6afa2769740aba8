#pragma once
#include "core/dispatch/dispatcher.h"

namespace kl::llm {
// translate_prompt, llm_chat, check_qwen_model, restart_llm_server.
void register_llm_commands(dispatch::Dispatcher& d);
}  // namespace kl::llm
