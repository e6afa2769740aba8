#pragma once
// Texts that name the operating system's own things (its virtual memory, its scripts).
#include <cstdint>
#include <string>
#include <vector>

namespace kl::platform {

// How to enlarge virtual memory to at least `vmem_mb` MB: a numbered heading ("2. ...")
// and six steps, one line each.
std::vector<std::string> virtual_memory_remedy_lines(const std::string& vmem_mb);

// The memory figures' virtual-memory setting (page file or swap area), in MB; `sep`
// goes between the initial and the maximum size where the system has both.
std::string virtual_memory_setting_text(std::uint64_t init_mb, std::uint64_t max_mb, const char* sep);

// What the custom-node installer's script is called in "… が見つかりません: <path>".
const char* installer_script_word();

}  // namespace kl::platform
