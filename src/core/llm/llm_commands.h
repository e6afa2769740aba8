#pragma once
#include "core/dispatch/dispatcher.h"

namespace kl::llm {
// translate_prompt, llm_chat, check_qwen_model, restart_llm_server.
dispatch::CommandTable llm_commands();
}  // namespace kl::llm
