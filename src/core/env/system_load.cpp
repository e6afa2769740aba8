/*
 * Measures processor load from pairs of readings and shares one GPU load query among callers that
 * ask at the same time. Usage is reported as 0 until two readings exist. In GpuLoadQuery the first
 * caller runs the query outside the lock, while later ones wait on its shared future.
 */
#include "core/env/system_load.h"

#include <future>
#include <mutex>

#include "core/env/load_query.h"

namespace kl {

SystemSampler::SystemSampler(platform::SysRoots roots) : roots_(std::move(roots)) {}

void SystemSampler::refresh_cpu() {
    auto t = platform::read_cpu_times(roots_);
    if (!t) return;
    previous_ = current_;
    current_ = *t;
}

float SystemSampler::global_cpu_usage() const {
    if (!previous_ || !current_) return 0.0f;
    return platform::cpu_usage_between(*previous_, *current_);
}

std::shared_ptr<SystemSampler> make_system_sampler() {
    auto s = std::make_shared<SystemSampler>();
    s->refresh_cpu();
    s->refresh_cpu();
    return s;
}

namespace env {

std::uint64_t GpuLoadQuery::get() {
    std::unique_lock l(mu_);
    if (running_) {
        ++joined_;
        auto f = current_;
        l.unlock();
        return f.get();
    }
    std::promise<std::uint64_t> p;
    current_ = p.get_future().share();
    running_ = true;
    l.unlock();
    std::uint64_t v = 0;
    try {
        v = query_();
    } catch (...) {
        v = 0;
    }
    // running_ drops before the value is set, so a caller arriving now starts a fresh query.
    l.lock();
    running_ = false;
    ++runs_;
    l.unlock();
    p.set_value(v);
    return v;
}

GpuLoadQuery& system_gpu_load() {
    static GpuLoadQuery q([] { return platform::gpu_load_percent(); });
    return q;
}

}  // namespace env
}  // namespace kl
