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
    bool optional = false;
};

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

// One page command as its subsystem declares it.
struct Command {
    const char* name;
    std::vector<ArgSpec> args;  // page arguments, in the order they are built
    ExecClass exec;
    Handler handler;
};
using CommandTable = std::vector<Command>;

// Answers one call: ok with a JSON value, or an error text. Called exactly once, from any thread.
using Responder = std::function<void(bool ok, const reply_json& value)>;

// Builds a command's page arguments by the strict conversion rules. `payload` nullopt
// stands for a raw byte payload. On failure the shell's argument error text is returned.
std::variant<Args, std::string> build_args(const Command& command, const std::optional<json>& payload);

std::string not_found_text(std::string_view name);

class Dispatcher {
  public:
    // Takes the fixed table of commands; throws std::logic_error, naming the command, when
    // a name is listed twice or a row has no handler, so a slip stops the program at start-up.
    Dispatcher(Services& services, TaskRunner& tasks, CommandTable commands);
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    const Command* find(std::string_view name) const;
    std::span<const Command> commands() const { return commands_; }

    // True when the name is a command (the call is answered now or by its task);
    // false leaves the call unanswered for the shell's not-found error.
    bool invoke_handler(std::string_view name, const std::optional<json>& payload, Responder respond);

  private:
    void run(const Command& command, const std::optional<json>& payload, const Responder& respond);
    Services& services_;
    TaskRunner& tasks_;
    const CommandTable commands_;
};

}  // namespace kl::dispatch
