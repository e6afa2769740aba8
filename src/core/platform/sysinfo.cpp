/*
 * Converts raw memory and processor counters into the figures callers use, without reading the
 * system.
 */
#include "core/platform/sysinfo.h"

#include <algorithm>
#include <cmath>

// The readings' arithmetic, the same on every system.
namespace kl::platform {

MemoryStatus memory_status_from(const MemoryFigures& m, const std::string& now) {
    // 1048576 KiB make one GB here: 16303428 KiB is 15.548, rounded to 15.55.
    auto gb = [](std::uint64_t kib) { return std::round(static_cast<double>(kib) / 1048576.0 * 100.0) / 100.0; };
    return MemoryStatus{now,
                        gb(m.total_kib),
                        gb(m.free_kib),
                        gb(m.virtual_total_kib),
                        gb(m.virtual_free_kib),
                        m.pagefile_initial_mib,
                        m.pagefile_max_mib};
}

float cpu_usage_between(const CpuTimes& before, const CpuTimes& after) {
    // Leaving here keeps the unsigned differences from wrapping and the divisor above zero. Busy
    // 100 to 130 over total 1000 to 1200 gives 15.
    if (after.total <= before.total || after.busy < before.busy) return 0.0f;
    double busy = static_cast<double>(after.busy - before.busy);
    double total = static_cast<double>(after.total - before.total);
    return static_cast<float>(std::clamp(busy * 100.0 / total, 0.0, 100.0));
}

}  // namespace kl::platform
