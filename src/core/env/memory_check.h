#pragma once
// The start-up memory check: one server.log line and, when RAM is short, a warning box.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kl::env {

struct MemoryReport {
    std::string now;
    double p_tot = 0, p_free = 0, v_tot = 0, v_free = 0;  // GB
    std::uint64_t pf_init = 0, pf_max = 0;                // MB
};

// The seven comma-separated fields of the memory query; nothing for a failed query or
// another field count. Unparsable numbers become 0.
std::optional<MemoryReport> parse_memory_output(bool ok, const std::string& output);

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

// Logs to <log_dir>/server.log and warns. check_memory runs the query itself and logs
// into the settings folder.
void check_memory_with(bool ok, const std::string& output, const std::string& identifier,
                       const std::filesystem::path& log_dir);
void check_memory(std::string identifier);

}  // namespace kl::env
