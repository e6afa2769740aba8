#pragma once
// Prompt translation and chat through the local language-model server.
#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/runtime/chat_message.h"
#include "core/runtime/llm_control.h"
#include "core/util/result.h"

namespace kl::llm {

using namespace std::chrono_literals;

// Set once the program ends: every translation or chat still waiting for the server ends
// at once with an error, so the program does not wait for it.
std::atomic<bool>& program_ending();
void end_waiting_requests();

struct TranslateConfig {
    int port = 8089;
    // Keep trying this long while the server refuses connections or is still loading its model.
    std::chrono::milliseconds window = 35000ms;
    std::chrono::milliseconds retry_pause = 1500ms;
    std::chrono::milliseconds request_limit = 45000ms;
    // After a request without reply: how long /health may take to show the server is up.
    std::chrono::milliseconds health_limit = 500ms;
    const std::atomic<bool>* cancel = &program_ending();
    // The server's key, asked before each request (a start under way may make a new one).
    std::function<std::string()> api_key;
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
    // A server still loading its model is asked again this long.
    std::chrono::milliseconds loading_window = 35000ms;
    std::chrono::milliseconds retry_pause = 1500ms;
    const std::atomic<bool>* cancel = &program_ending();
    std::function<std::string()> api_key;
};

extern const char* const kDefaultChatSystemPrompt;

// One request; the built-in persona goes first when no message has the role "system".
Result<std::string> llm_chat(const std::vector<ChatMessage>& messages, const ChatConfig& cfg = {});

// The assistant's text of a chat completion reply ("" when the path is missing). Thoughts
// a server puts beside it (`reasoning_content`) are no part of it.
std::string reply_content(const nlohmann::json& reply);

// The Japanese explanation of an error reply saying the request did not fit the server's
// context; "" for any other reply.
std::string context_overflow_text(const std::string& body);

// What every request sends besides its messages: the model's chat template renders
// the prompt with thinking off.
nlohmann::json request_body(const std::vector<ChatMessage>& messages, double temperature, int max_tokens);

// "3.0051s", below a second "812.4ms".
std::string format_elapsed(std::chrono::nanoseconds d);

}  // namespace kl::llm
