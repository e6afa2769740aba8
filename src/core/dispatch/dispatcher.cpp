#include "core/dispatch/dispatcher.h"

#include <cmath>
#include <limits>

#include "core/runtime/chat_message.h"
#include "core/runtime/services.h"

namespace kl::dispatch {

namespace {
using enum ArgType;
constexpr ExecClass M = ExecClass::Main;
constexpr ExecClass T = ExecClass::Task;

const std::vector<CommandSpec>& table() {
    static const std::vector<CommandSpec> t = {
        {"get_llm_enabled", {}, M, false, false},
        {"set_llm_enabled", {{"enabled", Boolean, false}}, T, true, false},
        {"get_auto_translate_setting", {}, M, false, false},
        {"set_auto_translate_setting", {{"enabled", Boolean, false}}, M, false, false},
        {"get_llm_translate_prompt", {}, M, false, false},
        {"set_llm_translate_prompt", {{"prompt", Text, false}}, M, false, false},
        {"get_llm_enhance_prompt", {}, M, false, false},
        {"set_llm_enhance_prompt", {{"prompt", Text, false}}, M, false, false},
        {"get_api_format_setting", {}, M, false, false},
        {"set_api_format_setting", {{"format", Text, false}}, M, false, false},
        {"get_prompt_assistant_visible", {}, M, false, false},
        {"set_prompt_assistant_visible", {{"visible", Boolean, false}}, M, false, false},
        {"get_selected_studio", {}, M, false, false},
        {"set_selected_studio", {{"studio", Text, false}, {"workflow", Text, true}}, M, false, false},
        {"reset_app_settings", {}, T, true, false},
        {"get_app_version", {}, M, true, false},
        {"check_version_status", {}, T, true, false},
        {"open_update_url", {}, M, true, false},
        {"open_support_url", {}, M, true, false},
        {"open_ad_url", {{"url", Text, false}}, M, true, false},
        {"check_comfyui_status", {}, M, false, false},
        {"check_nvidia_gpu", {}, M, false, false},
        {"get_gpu_name", {}, M, false, false},
        {"get_cpu_usage", {}, T, false, true},
        {"get_gpu_usage", {}, T, false, false},
        {"run_custom_nodes_install_requirements", {}, T, false, false},
        {"translate_prompt", {{"prompt", Text, false}}, T, true, false},
        {"llm_chat", {{"messages", Messages, false}}, T, false, false},
        {"check_qwen_model", {}, M, false, false},
        {"restart_llm_server", {}, T, true, false},
        {"get_models_config", {}, M, true, false},
        {"save_user_models_config", {{"userConfig", AnyJson, false}}, M, false, false},
        {"reset_user_models_config", {}, M, false, false},
        {"start_qwen_download",
         {{"customUrl", Text, true}, {"concurrency", U64, true}, {"maxRetries", U32, true}},
         T,
         true,
         false},
        {"get_qwen_download_progress", {}, M, false, false},
        {"download_model",
         {{"filename", Text, false},
          {"folder", Text, true},
          {"url", Text, true},
          {"concurrency", U64, true},
          {"maxRetries", U32, true}},
         T,
         true,
         false},
        {"get_model_download_progress", {}, M, false, false},
    };
    return t;
}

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
            const std::uint64_t max =
                t == U32 ? std::numeric_limits<std::uint32_t>::max() : std::numeric_limits<std::uint64_t>::max();
            if (v.is_number_unsigned()) {
                if (v.get<std::uint64_t>() > max)
                    return "invalid value: " + json_kind(v) + ", expected " + type_name(t);
                return std::nullopt;
            }
            if (v.is_number_integer()) return "invalid value: " + json_kind(v) + ", expected " + type_name(t);
            return wrong();  // fractions and floats written with a point are not integers
        }
        case AnyJson:
            return std::nullopt;
        case Messages: {
            if (!v.is_array()) return wrong();
            auto parsed = parse_chat_messages(v);
            if (!parsed) return parsed.error();
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::string arg_error(const CommandSpec& spec, const char* key, const std::string& reason) {
    return std::string("invalid args `") + key + "` for command `" + spec.name + "`: " + reason;
}
}  // namespace

std::span<const CommandSpec> command_table() { return table(); }

const CommandSpec* find_command(std::string_view name) {
    for (const auto& c : table())
        if (name == c.name) return &c;
    return nullptr;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::variant<Args, std::string> build_args(const CommandSpec& spec, const std::optional<json>& payload) {
    Args args;
    for (const auto& a : spec.args) {
        if (!payload) return arg_error(spec, a.key, "command arguments were sent as raw bytes, not as a JSON object");
        const json* v = nullptr;
        if (payload->is_object())
            if (auto it = payload->find(a.key); it != payload->end()) v = &*it;
        if (!v) {
            if (a.optional) continue;
            return arg_error(spec, a.key, std::string("command ") + spec.name + " missing required key " + a.key);
        }
        if (v->is_null() && a.type != AnyJson) {
            if (a.optional) continue;
            return arg_error(spec, a.key, std::string("invalid type: null, expected ") + type_name(a.type));
        }
        if (auto why = check_type(a.type, *v)) return arg_error(spec, a.key, *why);
        args.set(a.key, *v);
    }
    return args;
}

bool Dispatcher::set_handler(std::string_view name, Handler handler) {
    if (!find_command(name)) return false;
    handlers_[std::string(name)] = std::move(handler);
    return true;
}

void Dispatcher::run(const CommandSpec& spec, const std::optional<json>& payload, const Responder& respond) {
    auto built = build_args(spec, payload);
    if (auto* err = std::get_if<std::string>(&built)) {
        respond(false, *err);
        return;
    }
    auto it = handlers_.find(spec.name);
    if (it == handlers_.end()) {
        respond(false, std::string("この機能はまだ利用できません: ") + spec.name);
        return;
    }
    Reply r;
    try {
        r = it->second(std::get<Args>(built), services_);
    } catch (const std::exception& e) {
        r = Err{std::string("内部エラーが発生しました: ") + e.what()};
    }
    if (auto* ok = std::get_if<Ok>(&r)) respond(true, ok->value);
    else respond(false, std::get<Err>(r).text);
}

bool Dispatcher::invoke_handler(std::string_view name, const std::optional<json>& payload, Responder respond) {
    const CommandSpec* spec = find_command(name);
    if (!spec) return false;
    if (spec->exec == ExecClass::Main) {
        run(*spec, payload, respond);
    } else {
        tasks_.spawn([this, spec, payload, respond = std::move(respond)] { run(*spec, payload, respond); });
    }
    return true;
}

}  // namespace kl::dispatch
