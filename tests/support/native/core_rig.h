#pragma once
// The program's core wired as the shell wires it, with a recording application handle,
// and a call that waits for a command's one answer.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app/wiring.h"
#include "recording_app.h"

namespace kltest {

// A core factory handing over a server the test owns.
inline kl::Core::LlmFactory borrowed(kl::LlmControl* llm) {
    return
        [llm](kl::AppHandle*, kl::LlmState*) { return std::shared_ptr<kl::LlmControl>(llm, [](kl::LlmControl*) {}); };
}

struct Answer {
    bool ok;
    nlohmann::json value;
    std::string text;  // the value as it goes to the page, members in their order
};

// Calls a command, waits for its answer and for the tasks it started; nothing when the
// name is not a command. A second answer to one call fails the test.
inline std::optional<Answer> call(kl::Core& core, const std::string& name,
                                  std::optional<nlohmann::json> args = nlohmann::json::object()) {
    auto count = std::make_shared<std::atomic<int>>(0);
    auto promise = std::make_shared<std::promise<Answer>>();
    bool handled =
        core.dispatcher().invoke_handler(name, args, [count, promise](bool ok, const nlohmann::ordered_json& v) {
            if ((*count)++ == 0) promise->set_value({ok, v, v.dump()});
        });
    if (!handled) return std::nullopt;
    auto a = promise->get_future().get();
    core.tasks().join_all();
    EXPECT_EQ(*count, 1) << name << " answered more than once";
    return a;
}

}  // namespace kltest
