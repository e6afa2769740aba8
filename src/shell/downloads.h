#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <nlohmann/json.hpp>

namespace kl::shell {
// How a save of the page ended: {"name", "outcome": "saved" | "cancelled" | "failed",
// "path" once written, "error" when it failed}.
using SaveNotice = std::function<void(const nlohmann::ordered_json&)>;

// Files the page saves (the UI state file, results) go where the user chooses in a save
// dialog; the page is told once each file is written, cancelled or failed.
void install_download_handler(WebKitWebContext* context, GtkWindow* parent, SaveNotice notice);
}  // namespace kl::shell
