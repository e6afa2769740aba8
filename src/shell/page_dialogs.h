#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kl::shell {

// The page's alert and confirm boxes as the program's own message dialogs: modal to
// `parent`, titled with the product name, the page's text as it is, OK (and キャンセル
// for a question). Connected to the view's "script-dialog" signal; boxes of other kinds
// are left to the web view.
gboolean show_page_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer parent);

// Test runs without anyone at the screen: each box is logged and answered as declined.
gboolean decline_page_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer);

}  // namespace kl::shell
