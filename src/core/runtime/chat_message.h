#pragma once
// The chat messages a command carries to the language model; the dispatcher checks their
// shape before a handler runs.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/util/result.h"

namespace kl {

struct ChatMessage {
    std::string role;
    std::string content;
};

// Accepts a list of {"role", "content"} objects or [role, content] pairs of strings.
Result<std::vector<ChatMessage>> parse_chat_messages(const nlohmann::json& messages);

}  // namespace kl
