#pragma once
// Processor load for the status bar: the sampler kept in AppState for the whole run.
#include <memory>
#include <optional>

#include "core/platform/sysinfo.h"

namespace kl {

class SystemSampler {
  public:
    explicit SystemSampler(platform::SysRoots roots = {});
    // Takes a new processor reading; usage is measured against the previous one.
    void refresh_cpu();
    // Percent busy over all logical processors between the last two readings.
    float global_cpu_usage() const;

  private:
    platform::SysRoots roots_;
    std::optional<platform::CpuTimes> previous_;
    std::optional<platform::CpuTimes> current_;
};

// The sampler the shell stores in AppState: first full reading plus one more.
std::shared_ptr<SystemSampler> make_system_sampler();

}  // namespace kl
