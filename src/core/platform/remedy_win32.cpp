#include <string>

#include "core/platform/remedy.h"
#include "core/platform/windows_form.h"

namespace kl::platform {

std::vector<std::string> virtual_memory_remedy_lines(const std::string& vmem_mb) {
    std::vector<std::string> lines;
    for (const char* line : windows_form::kVirtualMemoryRemedyLines) {
        std::string s = line;
        if (auto at = s.find("{V}"); at != std::string::npos) s.replace(at, 3, vmem_mb);
        lines.push_back(std::move(s));
    }
    return lines;
}

}  // namespace kl::platform
