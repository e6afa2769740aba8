/*
 * Turns a named command and its JSON payload into a handler call and an answer. invoke_handler
 * looks the name up, then run converts the payload with build_args, calls the handler and passes
 * its Ok or Err to the responder. Main commands run on the caller's thread before invoke_handler
 * returns; the others go to the task runner. The table is checked in the constructor and const
 * afterwards, so lookups need no lock.
 */
#include "core/dispatch/dispatcher.h"

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

#include "core/runtime/chat_message.h"
#include "core/runtime/services.h"

namespace kl::dispatch {

namespace {
using enum ArgType;

const char* type_name(ArgType t) {
    switch (t) {
        case Text:
            return "a string";
        case Boolean:
            return "a boolean";
        case U64:
            return "an unsigned 64-bit integer";
        case U32:
            return "an unsigned 32-bit integer";
        case AnyJson:
            return "any JSON value";
        case Messages:
            return "a list of chat messages";
    }
    return "?";
}

std::string json_kind(const json& v) {
    if (v.is_string()) return "string " + v.dump();
    if (v.is_boolean()) return std::string("boolean ") + (v.get<bool>() ? "true" : "false");
    if (v.is_number()) return "number " + v.dump();
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    return "null";
}

// nullopt when v has the type; otherwise why not.
std::optional<std::string> check_type(ArgType t, const json& v) {
    auto wrong = [&] { return "invalid type: " + json_kind(v) + ", expected " + type_name(t); };
    switch (t) {
        case Text:
            if (!v.is_string()) return wrong();
            return std::nullopt;
        case Boolean:
            if (!v.is_boolean()) return wrong();
            return std::nullopt;
        case U64:
        case U32: {
            // Widened to 64 bits so that both types share one comparison: 4294967296 passes as U64
            // and fails as U32.
            const std::uint64_t max =
                t == U32 ? std::numeric_limits<std::uint32_t>::max() : std::numeric_limits<std::uint64_t>::max();
            if (v.is_number_unsigned()) {
                if (v.get<std::uint64_t>() > max)
                    return "invalid value: " + json_kind(v) + ", expected " + type_name(t);
                return std::nullopt;
            }
            // Parsed JSON holds non-negative integers as unsigned, so an integer that gets here is
            // negative: -1 is an invalid value, while 1.0 falls through to an invalid type.
            if (v.is_number_integer()) return "invalid value: " + json_kind(v) + ", expected " + type_name(t);
            return wrong();  // fractions and floats written with a point are not integers
        }
        case AnyJson:
            return std::nullopt;
        case Messages: {
            if (!v.is_array()) return wrong();
            // Parsed only to find an error; build_args stores the original JSON, not this result.
            auto parsed = parse_chat_messages(v);
            if (!parsed) return parsed.error();
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::string arg_error(const Command& command, const char* key, const std::string& reason) {
    return std::string("invalid args `") + key + "` for command `" + command.name + "`: " + reason;
}
}  // namespace

Dispatcher::Dispatcher(Services& services, TaskRunner& tasks, CommandTable commands)
    : services_(services), tasks_(tasks), commands_(std::move(commands)) {
    std::set<std::string_view> names;
    for (const auto& c : commands_) {
        // Goes first because the set insertion and the messages below read the name, and a
        // string_view built from null is undefined.
        if (!c.name || !*c.name) throw std::logic_error("a command without a name");
        if (!names.insert(c.name).second) throw std::logic_error(std::string("command listed twice: ") + c.name);
        if (!c.handler) throw std::logic_error(std::string("command without a handler: ") + c.name);
    }
}

// The pointer stays valid as long as the dispatcher, since the table is const; invoke_handler
// relies on this when it gives it to a task.
const Command* Dispatcher::find(std::string_view name) const {
    for (const auto& c : commands_)
        if (name == c.name) return &c;
    return nullptr;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::variant<Args, std::string> build_args(const Command& command, const std::optional<json>& payload) {
    Args args;
    // The first failing argument ends the conversion. Payload keys that no ArgSpec names are
    // ignored, and a command without arguments accepts any payload, raw bytes included.
    for (const auto& a : command.args) {
        if (!payload)
            return arg_error(command, a.key, "command arguments were sent as raw bytes, not as a JSON object");
        const json* v = nullptr;
        // JSON that is not an object leaves v null, so each key counts as missing.
        if (payload->is_object())
            if (auto it = payload->find(a.key); it != payload->end()) v = &*it;
        if (!v) {
            if (a.optional) continue;
            return arg_error(command, a.key, std::string("command ") + command.name + " missing required key " + a.key);
        }
        // For AnyJson a null is a value and gets stored; for the other types it means absent.
        if (v->is_null() && a.type != AnyJson) {
            if (a.optional) continue;
            return arg_error(command, a.key, std::string("invalid type: null, expected ") + type_name(a.type));
        }
        if (auto why = check_type(a.type, *v)) return arg_error(command, a.key, *why);
        args.set(a.key, *v);
    }
    return args;
}

void Dispatcher::run(const Command& command, const std::optional<json>& payload, const Responder& respond) {
    auto built = build_args(command, payload);
    if (auto* err = std::get_if<std::string>(&built)) {
        respond(false, *err);
        return;
    }
    Reply r;
    // respond stays outside the try, so an exception from it cannot lead to a second answer.
    try {
        r = command.handler(std::get<Args>(built), services_);
    } catch (const std::exception& e) {
        r = Err{std::string("内部エラーが発生しました: ") + e.what()};
    }
    if (auto* ok = std::get_if<Ok>(&r)) respond(true, ok->value);
    else respond(false, std::get<Err>(r).text);
}

bool Dispatcher::invoke_handler(std::string_view name, const std::optional<json>& payload, Responder respond) {
    const Command* command = find(name);
    if (!command) return false;
    if (command->exec == ExecClass::Main) {
        run(*command, payload, respond);
    } else {
        // The payload is copied because the caller's reference may be gone when the task runs;
        // this and command are plain pointers, so the dispatcher must outlive its tasks.
        tasks_.spawn([this, command, payload, respond = std::move(respond)] { run(*command, payload, respond); });
    }
    return true;
}

}  // namespace kl::dispatch
