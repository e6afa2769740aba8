#pragma once
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace kl {

// Background work for commands that wait on the network, processes or timers.
// Each task gets its own thread (tasks are few and mostly waiting); the runner
// joins them all when it goes away, so no task outlives what it uses.
class TaskRunner {
  public:
    TaskRunner() = default;
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;
    ~TaskRunner() { join_all(); }

    void spawn(std::function<void()> fn) {
        std::lock_guard lock(mutex_);
        reap_locked();
        auto it = threads_.emplace(threads_.end());
        auto* done = &it->done;
        it->thread = std::thread([this, fn = std::move(fn), done]() mutable {
            fn();
            std::lock_guard l(mutex_);
            *done = true;
            cv_.notify_all();
        });
    }

    // Waits until every task started so far has ended.
    void join_all() {
        std::list<Entry> all;
        {
            std::lock_guard lock(mutex_);
            all.splice(all.end(), threads_);
        }
        for (auto& e : all)
            if (e.thread.joinable()) e.thread.join();
    }

  private:
    struct Entry {
        std::thread thread;
        bool done = false;
    };
    void reap_locked() {
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->done) {
                it->thread.join();
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::list<Entry> threads_;
};

}  // namespace kl
