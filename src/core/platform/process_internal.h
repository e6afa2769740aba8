#pragma once
// Shared between the direct launcher and the job guard.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/process.h"

namespace kl::platform::detail {

struct ExecPlan {
    const char* path = nullptr;
    char** argv = nullptr;
    char** envp = nullptr;
    const char* cwd = nullptr;
    bool own_group = true;
    int fds[3] = {-1, -1, -1};  // what becomes stdin, stdout, stderr
    int report_fd = -1;         // errno of a failed exec is written here
};

// In the forked child: set up and exec; never returns.
[[noreturn]] void exec_child(const ExecPlan& plan);
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& add);
std::optional<std::string> resolve_program(const std::string& program);
int encode_status(int status);
// Child-side descriptors (stdin /dev/null; stdout/stderr per spec) and parent read ends.
bool prepare_fds(const ProcessSpec& spec, int fds[3], int parent_ends[3], std::string& error);
void close_fds(int fds[3], int parent_ends[3]);

}  // namespace kl::platform::detail
