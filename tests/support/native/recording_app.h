#pragma once
// An application handle that keeps what the program sends to the page and the addresses
// it opens, for tests to read.
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/app_handle.h"

namespace kltest {

class RecordingApp : public kl::AppHandle {
  public:
    std::vector<std::string> opened;  // written on the caller's thread

    void send_event(const std::string& event, const nlohmann::ordered_json& payload) override {
        std::lock_guard l(mu_);
        events_.emplace_back(event, payload);
    }
    bool open_url(const std::string& url) override {
        opened.push_back(url);
        return false;  // an opener failure must not reach the page
    }
    void run_on_main(std::function<void()> fn) override { fn(); }
    void exit(int) override {}
    std::vector<std::pair<std::string, nlohmann::json>> events() {
        std::lock_guard l(mu_);
        return {events_.begin(), events_.end()};
    }
    // The payloads as they go to the page, members in their order.
    std::vector<std::pair<std::string, std::string>> event_texts() {
        std::lock_guard l(mu_);
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [e, p] : events_) out.emplace_back(e, p.dump());
        return out;
    }

  private:
    std::mutex mu_;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

}  // namespace kltest
