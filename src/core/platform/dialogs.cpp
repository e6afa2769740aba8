#include "core/platform/dialogs.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/util/log.h"

namespace kl::platform {

namespace {

class FallbackBoxes : public MessageBoxes {
  public:
    void warning(const std::string& title, const std::string& text) override {
        log::line("Dialog", "(warning) " + title + "\n" + text);
    }
    bool confirm_topmost(const std::string& title, const std::string& text) override {
        log::line("Dialog", "(confirm, answered Cancel) " + title + "\n" + text);
        return false;
    }
};

std::mutex g_mu;
std::shared_ptr<MessageBoxes> g_boxes;

std::shared_ptr<MessageBoxes> current() {
    std::lock_guard l(g_mu);
    if (g_boxes) return g_boxes;
    static std::shared_ptr<MessageBoxes> fallback = std::make_shared<FallbackBoxes>();
    return fallback;
}

// Test mode: record the box and answer it without showing anything.
bool test_mode_box(const char* kind, const std::string& title, const std::string& text, bool& answer) {
    if (!std::getenv("KL_TEST_DIALOGS")) return false;
    static std::mutex file_mu;
    if (const char* path = std::getenv("KL_TEST_DIALOG_LOG"); path && *path) {
        nlohmann::json j = {{"kind", kind}, {"title", title}, {"text", text}};
        std::lock_guard l(file_mu);
        std::ofstream f(path, std::ios::app | std::ios::binary);
        f << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
    const char* a = std::getenv("KL_TEST_DIALOG_ANSWER");
    answer = a && std::string(a) == "ok";
    return true;
}

}  // namespace

void set_message_boxes(std::unique_ptr<MessageBoxes> boxes) {
    std::lock_guard l(g_mu);
    g_boxes = std::move(boxes);
}

void show_warning(const std::string& title, const std::string& text) {
    bool answer;
    if (test_mode_box("warning", title, text, answer)) return;
    current()->warning(title, text);
}

bool show_confirm_topmost(const std::string& title, const std::string& text) {
    bool answer;
    if (test_mode_box("confirm", title, text, answer)) return answer;
    return current()->confirm_topmost(title, text);
}

std::unique_ptr<MessageBoxes> make_fallback_message_boxes() { return std::make_unique<FallbackBoxes>(); }

}  // namespace kl::platform
