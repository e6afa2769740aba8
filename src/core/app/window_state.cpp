#include "core/app/window_state.h"

#include <cmath>

#include "core/settings/settings.h"

namespace kl::window_state {
using json = nlohmann::json;

namespace {
std::optional<double> number_at(const json &obj, const char *key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number())
        return std::nullopt;
    return it->get<double>();
}
} // namespace

RestorePlan plan_restore(const std::optional<json> &config) {
    RestorePlan plan;
    if (!config)
        return plan; // unreadable or missing: the window stays as configured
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
    if (!(scale > 0) || !std::isfinite(scale))
        return std::nullopt;
    return Size{physical_width / scale, physical_height / scale};
}

std::vector<std::pair<std::string, json>> state_members(const Snapshot &s) {
    std::vector<std::pair<std::string, json>> out{{"window_maximized", s.maximized}};
    // While maximized the stored size stays the one the window had before.
    if (!s.maximized && s.size && s.size->width >= kMinWidth && s.size->height >= kMinHeight) {
        // Stored as doubles so the file always shows a fractional part (1280.0).
        out.emplace_back("window_width", json(static_cast<double>(s.size->width)));
        out.emplace_back("window_height", json(static_cast<double>(s.size->height)));
    }
    return out;
}

void save(const Snapshot &s) {
    settings::write(state_members(s));
}

RestorePlan load_plan() {
    return plan_restore(settings::read_object());
}

} // namespace kl::window_state
