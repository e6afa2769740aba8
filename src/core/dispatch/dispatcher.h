#pragma once
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/runtime/app_handle.h"
#include "core/runtime/task_runner.h"

namespace kl::dispatch {

using json = nlohmann::json;
// A reply keeps its members in the order the handler built them; a plain json value
// (keys sorted) converts to it.
using reply_json = nlohmann::ordered_json;

enum class ArgType { Text, Boolean, U64, U32, AnyJson, Messages };
enum class ExecClass { Main, Task };

struct ArgSpec {
    const char* key;
    ArgType type;
    bool optional;
};

struct CommandSpec {
    const char* name;
    std::vector<ArgSpec> args;  // page arguments, in the order they are built
    ExecClass exec;
    bool needs_app_handle;
    bool needs_app_state;
};

// The fixed table of the page's named commands.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// Converted page arguments: a key is present only when the argument is given.
class Args {
  public:
    bool has(const std::string& key) const { return values_.count(key) != 0; }
    const json& get(const std::string& key) const { return values_.at(key); }
    bool boolean(const std::string& key) const { return get(key).get<bool>(); }
    std::string text(const std::string& key) const { return get(key).get<std::string>(); }
    std::optional<std::string> opt_text(const std::string& key) const {
        return has(key) ? std::optional(text(key)) : std::nullopt;
    }
    std::optional<std::uint64_t> opt_u64(const std::string& key) const {
        return has(key) ? std::optional(get(key).get<std::uint64_t>()) : std::nullopt;
    }
    void set(const std::string& key, json v) { values_[key] = std::move(v); }

  private:
    std::map<std::string, json> values_;
};

struct Ok {
    reply_json value;
};
struct Err {
    std::string text;
};
using Reply = std::variant<Ok, Err>;

struct Services;  // what handlers may use (application handle, managed state)

using Handler = std::function<Reply(const Args&, Services&)>;
// Answers one call: ok with a JSON value, or an error text. Called exactly once, from any thread.
using Responder = std::function<void(bool ok, const reply_json& value)>;

// Builds a command's page arguments by the strict conversion rules. `payload` nullopt
// stands for a raw byte payload. On failure the shell's argument error text is returned.
std::variant<Args, std::string> build_args(const CommandSpec& spec, const std::optional<json>& payload);

std::string not_found_text(std::string_view name);

class Dispatcher {
  public:
    Dispatcher(Services& services, TaskRunner& tasks) : services_(services), tasks_(tasks) {}

    // Registers the handler of a command in the table; false for an unknown name.
    bool set_handler(std::string_view name, Handler handler);

    // True when the name is a command (the call is answered now or by its task);
    // false leaves the call unanswered for the shell's not-found error.
    bool invoke_handler(std::string_view name, const std::optional<json>& payload, Responder respond);

  private:
    void run(const CommandSpec& spec, const std::optional<json>& payload, const Responder& respond);
    Services& services_;
    TaskRunner& tasks_;
    std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace kl::dispatch
