#include "core/app/window_state.h"

#include <cmath>

#include "core/settings/settings.h"

namespace kl::window_state {
using json = nlohmann::json;

namespace {
std::optional<double> number_at(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}
}  // namespace

RestorePlan plan_restore(const std::optional<json>& config) {
    RestorePlan plan;
    if (!config) return plan;  // unreadable or missing: the window stays as configured
    std::optional<double> w, h;
    bool maximized = false;
    if (config->is_object()) {
        w = number_at(*config, "window_width");
        h = number_at(*config, "window_height");
        auto it = config->find("window_maximized");
        maximized = it != config->end() && it->is_boolean() && it->get<bool>();
    }
    if (w && h && *w >= kMinWidth && *h >= kMinHeight) {
        plan.size = Size{*w, *h};
        plan.maximize = maximized;
    } else if (maximized) {
        // Un-maximizing later must land on a sensible size, not on whatever was configured.
        plan.size = Size{kFallbackWidth, kFallbackHeight};
        plan.maximize = true;
    }
    return plan;
}

std::optional<Size> logical_size(double physical_width, double physical_height, double scale) {
    if (!(scale > 0) || !std::isfinite(scale)) return std::nullopt;
    return Size{physical_width / scale, physical_height / scale};
}

std::vector<std::pair<std::string, json>> state_members(const Snapshot& s) {
    std::vector<std::pair<std::string, json>> out{{"window_maximized", s.maximized}};
    // While maximized the stored size stays the one the window had before.
    if (!s.maximized && s.size && s.size->width >= kMinWidth && s.size->height >= kMinHeight) {
        // Stored as doubles so the file always shows a fractional part (1280.0).
        out.emplace_back("window_width", json(static_cast<double>(s.size->width)));
        out.emplace_back("window_height", json(static_cast<double>(s.size->height)));
    }
    return out;
}

void save(const Snapshot& s) {
    // Nobody waits on a window move: a failed write is logged by the settings writer
    // and the next move tries again.
    (void)settings::write(state_members(s));
}

RestorePlan load_plan() { return plan_restore(settings::read_object()); }

StateWriter::StateWriter(WriteFn write, std::chrono::milliseconds interval)
    : write_(std::move(write)), interval_(interval), thread_([this] { run(); }) {}

StateWriter::~StateWriter() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void StateWriter::submit(const Snapshot& s) {
    {
        std::lock_guard lock(mutex_);
        pending_ = s;
    }
    wake_.notify_all();
}

void StateWriter::flush() {
    std::unique_lock lock(mutex_);
    urgent_ = true;
    wake_.notify_all();
    idle_.wait(lock, [&] { return !pending_ && !writing_; });
    urgent_ = false;
}

void StateWriter::run() {
    std::unique_lock lock(mutex_);
    auto last = std::chrono::steady_clock::now() - interval_;
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || pending_; });
        if (!pending_) return;  // stopping with nothing left
        wake_.wait_until(lock, last + interval_, [&] { return stop_ || urgent_; });
        Snapshot s = *pending_;
        pending_.reset();
        writing_ = true;
        lock.unlock();
        write_(s);
        lock.lock();
        writing_ = false;
        last = std::chrono::steady_clock::now();
        idle_.notify_all();
    }
}

}  // namespace kl::window_state
