/*
 * Gives the Windows wording of the virtual-memory help, filled in from line templates, and of the
 * page file setting.
 */
#include <string>

#include "core/platform/remedy.h"
#include "core/platform/windows_form.h"

namespace kl::platform {

std::vector<std::string> virtual_memory_remedy_lines(const std::string& vmem_mb) {
    std::vector<std::string> lines;
    for (const char* line : windows_form::kVirtualMemoryRemedyLines) {
        std::string s = line;
        // Replaces the first mark of a line, 3 being its length; a line without one stays as it
        // is.
        if (auto at = s.find("{V}"); at != std::string::npos) s.replace(at, 3, vmem_mb);
        lines.push_back(std::move(s));
    }
    return lines;
}

std::string virtual_memory_setting_text(std::uint64_t init_mb, std::uint64_t max_mb, const char* sep) {
    return "ページファイル設定: 初期 " + std::to_string(init_mb) + " MB" + sep + "最大 " + std::to_string(max_mb) +
           " MB";
}

const char* installer_script_word() { return "バッチファイル"; }

}  // namespace kl::platform
