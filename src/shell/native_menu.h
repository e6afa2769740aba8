#pragma once
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include "core/runtime/app_handle.h"

namespace kl::shell {

// Builds the menu bar ("ファイル", "ヘルプ") and packs it above the web view; each item
// goes to menu::on_menu_event. Returns the bar (owned by the window).
GtkWidget* install_menu_bar(GtkWindow* window, AppHandle& app);

// The bar as GTK shows it: [{label, items: [{id, label} | {separator: true}]}] (for window tests).
nlohmann::json describe_menu_bar(GtkWidget* bar);

}  // namespace kl::shell
