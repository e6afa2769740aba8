#include <chrono>

#include "core/platform/process.h"
#include "core/platform/program_kill.h"

namespace kl::platform {

// taskkill ends every process of each image name on the machine, with the processes each
// started; its own outcome (such as "not found") does not matter to the caller.
int kill_program_instances(const std::vector<std::filesystem::path>& programs) {
    int ran = 0;
    for (const auto& p : programs) {
        ProcessSpec s;
        s.program = "taskkill";
        s.args = {"/F", "/IM", p.filename().string(), "/T"};
        auto c = run_capture(s, std::chrono::minutes(1));
        if (c && c->succeeded()) ++ran;
    }
    return ran;
}

}  // namespace kl::platform
