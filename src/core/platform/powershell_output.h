#pragma once
// Readers of the output text of the Windows system queries (windows_form.h): what the
// Windows form of sysinfo.h turns into figures and names. Plain text work, built
// everywhere so its rules are tested everywhere. `ok` false (not started, non-zero exit)
// reads as the empty answer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/sysinfo.h"

namespace kl::platform::windows_form {

// The seven comma-separated fields "now,pTot,pFree,vTot,vFree,pfInit,pfMax"; nothing for
// another field count. Unparsable numbers become 0.
std::optional<MemoryStatus> parse_memory_output(bool ok, const std::string& output);

// Adapter names joined by ";;"; blank pieces are dropped.
std::vector<std::string> parse_adapter_output(bool ok, const std::string& output);

// A whole percent: optional "+", digits only, within 64 bits, after trimming; anything else is 0.
std::uint64_t parse_gpu_load_output(bool ok, const std::string& output);

// The process scan's JSON: one object or an array of them, with ProcessId, ExecutablePath
// and CommandLine (a missing or non-text field is empty); anything else reads as none.
std::vector<ProcessRecord> parse_process_output(bool ok, const std::string& output);

}  // namespace kl::platform::windows_form
