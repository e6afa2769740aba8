#pragma once
// Ending the running copies of a program of ours (the counterpart of ending every process
// of an image name, together with what each started).
#include <filesystem>
#include <vector>

namespace kl::platform {

// Ends every process of this user that runs one of `programs` (matched by its executable,
// or, for a script, by the script its interpreter was started with), and every process
// those started. Returns how many processes matched. Never fails.
int kill_program_instances(const std::vector<std::filesystem::path>& programs);

}  // namespace kl::platform
