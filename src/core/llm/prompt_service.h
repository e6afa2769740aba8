#pragma once
// Prompt translation and chat through the local language-model server.
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/runtime/chat_message.h"
#include "core/runtime/llm_control.h"
#include "core/util/result.h"

namespace kl::llm {

using namespace std::chrono_literals;

struct TranslateConfig {
    int port = 8089;
    std::chrono::milliseconds window = 35000ms;  // keep trying to reach the server this long
    std::chrono::milliseconds retry_pause = 1500ms;
    std::chrono::milliseconds request_limit = 45000ms;
};

// Japanese -> English. An empty prompt gives "", one without Japanese outside quotes
// comes back as given (trimmed) without a request. With the switch on and no server
// running, the server is started in the background (`llm` may be null).
Result<std::string> translate_prompt(const std::string& prompt, LlmControl* llm, const TranslateConfig& cfg = {});

using kl::ChatMessage;
using kl::parse_chat_messages;

struct ChatConfig {
    int port = 8089;
    std::chrono::milliseconds limit = 300000ms;
};

extern const char* const kDefaultChatSystemPrompt;

// One request; the built-in persona goes first when no message has the role "system".
Result<std::string> llm_chat(const std::vector<ChatMessage>& messages, const ChatConfig& cfg = {});

// The assistant's text of a chat completion reply ("" when the path is missing).
std::string reply_content(const nlohmann::json& reply);

// "3.0051s", below a second "812.4ms".
std::string format_elapsed(std::chrono::nanoseconds d);

}  // namespace kl::llm
