#pragma once
// The start-up memory check: one server.log line and, when RAM is short, a warning box.
#include <filesystem>
#include <optional>
#include <string>

#include "core/platform/sysinfo.h"

namespace kl::env {

using MemoryReport = platform::MemoryStatus;

struct Edition {
    int ram_gb;        // R, shown
    double threshold;  // compared
    int vmem_mb;       // V, shown
};
Edition edition_for(const std::string& identifier);

std::string memory_log_line(const MemoryReport& r);  // without the line feed
bool memory_warning_due(const MemoryReport& r, const Edition& e);
extern const char* const kMemoryWarningTitle;
std::string memory_warning_text(const MemoryReport& r, const Edition& e);

// Logs to <log_dir>/server.log and warns; a failed reading (nothing) does neither.
// check_memory reads the system itself and logs into the settings folder.
void check_memory_with(const std::optional<MemoryReport>& report, const std::string& identifier,
                       const std::filesystem::path& log_dir);
void check_memory(std::string identifier);

}  // namespace kl::env
