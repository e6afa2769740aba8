/*
 * Turns a JSON list into role and content pairs, stopping at the first malformed entry, so a
 * caller gets the whole list or an error. An empty list is valid and gives an empty vector.
 */
#include "core/runtime/chat_message.h"

namespace kl {
using json = nlohmann::json;

Result<std::vector<ChatMessage>> parse_chat_messages(const json& messages) {
    if (!messages.is_array()) return make_error("invalid type: expected a list of chat messages");
    std::vector<ChatMessage> out;
    for (const auto& m : messages) {
        if (m.is_object()) {
            // Further members of the object are ignored, and the role may be any string.
            auto role = m.find("role"), content = m.find("content");
            if (role == m.end()) return make_error("missing field `role`");
            if (content == m.end()) return make_error("missing field `content`");
            if (!role->is_string() || !content->is_string()) return make_error("invalid type: expected a string");
            out.push_back({role->get<std::string>(), content->get<std::string>()});
        } else if (m.is_array()) {
            // The pair form is strict, since position alone tells role from content: a third
            // element is an error.
            if (m.size() != 2)
                return make_error("invalid length " + std::to_string(m.size()) + ", expected 2 elements");
            if (!m[0].is_string() || !m[1].is_string()) return make_error("invalid type: expected a string");
            out.push_back({m[0].get<std::string>(), m[1].get<std::string>()});
        } else {
            return make_error("invalid type: expected a chat message");
        }
    }
    return out;
}

}  // namespace kl
