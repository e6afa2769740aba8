#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kl::shell {
// Files the page saves (the UI state file, results) go where the user chooses in a save dialog.
void install_download_handler(WebKitWebContext* context, GtkWindow* parent);
}  // namespace kl::shell
