#pragma once
// Remedy steps that name the operating system's own tools.
#include <string>
#include <vector>

namespace kl::platform {

// How to enlarge virtual memory to at least `vmem_mb` MB: a numbered heading ("2. ...")
// and six steps, one line each.
std::vector<std::string> virtual_memory_remedy_lines(const std::string& vmem_mb);

}  // namespace kl::platform
