#pragma once
// Graphics load for the status bar: one query at a time however often the page asks.
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <utility>

namespace kl::env {

// Single flight: a call that arrives while a query runs gets that query's answer
// instead of starting another process.
class GpuLoadQuery {
  public:
    using Query = std::function<std::uint64_t()>;  // whole percent
    explicit GpuLoadQuery(Query q) : query_(std::move(q)) {}
    std::uint64_t get();
    int runs() {
        std::lock_guard l(mu_);
        return runs_;
    }
    // Calls that took the answer of a query already running.
    int joined() {
        std::lock_guard l(mu_);
        return joined_;
    }

  private:
    Query query_;
    std::mutex mu_;
    bool running_ = false;
    int runs_ = 0;
    int joined_ = 0;
    std::shared_future<std::uint64_t> current_;
};

GpuLoadQuery& system_gpu_load();

}  // namespace kl::env
