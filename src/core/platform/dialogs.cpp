/*
 * Routes each warning or confirm request to whichever MessageBoxes object is installed at that
 * moment. The installed object sits in g_boxes behind g_mu; the show functions fetch it through
 * current() and call it after the mutex is released, so a box that blocks for long doesn't hold up
 * another thread's box or a new installation. Two implementations that open no window live here
 * too: one logs, the other records to a file.
 */
#include "core/platform/dialogs.h"

#include <cstdio>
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

// Returns a shared_ptr copy, which keeps the implementation alive until the caller's box returns
// even if set_message_boxes replaces it meanwhile.
std::shared_ptr<MessageBoxes> current() {
    std::lock_guard l(g_mu);
    if (g_boxes) return g_boxes;
    static std::shared_ptr<MessageBoxes> fallback = std::make_shared<FallbackBoxes>();
    return fallback;
}

// Records each box as one JSON line and shows nothing.
class RecordingBoxes : public MessageBoxes {
  public:
    RecordingBoxes(std::filesystem::path log_path, bool confirm_answer)
        : log_path_(std::move(log_path)), answer_(confirm_answer) {}
    void warning(const std::string& title, const std::string& text) override { record("warning", title, text); }
    bool confirm_topmost(const std::string& title, const std::string& text) override {
        record("confirm", title, text);
        return answer_;
    }

  private:
    void record(const char* kind, const std::string& title, const std::string& text) {
        if (log_path_.empty()) return;
        nlohmann::json j = {{"kind", kind}, {"title", title}, {"text", text}};
        // Covers open, append and close, so lines from several threads using this object can't
        // mix.
        std::lock_guard l(mu_);
        std::ofstream f(log_path_, std::ios::app | std::ios::binary);
        // Line breaks inside the text are escaped by dump, which keeps one box on one line. With
        // the replace handler, invalid UTF-8 becomes a replacement character instead of throwing.
        f << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
    std::filesystem::path log_path_;
    bool answer_;
    std::mutex mu_;
};

}  // namespace

void set_message_boxes(std::unique_ptr<MessageBoxes> boxes) {
    std::lock_guard l(g_mu);
    g_boxes = std::move(boxes);
}

void show_warning(const std::string& title, const std::string& text) { current()->warning(title, text); }

bool show_confirm_topmost(const std::string& title, const std::string& text) {
    return current()->confirm_topmost(title, text);
}

std::unique_ptr<MessageBoxes> make_fallback_message_boxes() { return std::make_unique<FallbackBoxes>(); }

std::unique_ptr<MessageBoxes> make_recording_message_boxes(std::filesystem::path log_path, bool confirm_answer) {
    return std::make_unique<RecordingBoxes>(std::move(log_path), confirm_answer);
}

}  // namespace kl::platform
