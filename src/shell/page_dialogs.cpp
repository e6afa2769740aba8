#include "shell/page_dialogs.h"

#include <cstdio>

#include "context/identity.h"

namespace kl::shell {

namespace {
// One open box: the page waits until it is closed, however that happens.
struct OpenBox {
    WebKitScriptDialog* dialog;
    bool confirmed = false;
};

bool is_question(WebKitScriptDialogType type) {
    return type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;
}
}  // namespace

gboolean show_page_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer parent) {
    auto type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && !is_question(type)) return FALSE;
    const bool question = is_question(type);
    const char* text = webkit_script_dialog_get_message(dialog);
    // "%s": the page's text is shown as it is, never read as a format or as markup.
    GtkWidget* d = gtk_message_dialog_new(
        GTK_WINDOW(parent), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", text ? text : "");
    gtk_window_set_title(GTK_WINDOW(d), identity::kProductName);
    gtk_dialog_add_button(GTK_DIALOG(d), "OK", GTK_RESPONSE_OK);
    if (question) gtk_dialog_add_button(GTK_DIALOG(d), "キャンセル", GTK_RESPONSE_CANCEL);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);

    // Answered without a nested main loop: the box holds the page's dialog until the
    // widget goes, by a button, Escape, or the window closing under it.
    auto* box = new OpenBox{webkit_script_dialog_ref(dialog)};
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* w, gint response, gpointer p) {
                         static_cast<OpenBox*>(p)->confirmed = response == GTK_RESPONSE_OK;
                         gtk_widget_destroy(GTK_WIDGET(w));
                     }),
                     box);
    g_signal_connect(d, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                         auto* b = static_cast<OpenBox*>(p);
                         if (is_question(webkit_script_dialog_get_dialog_type(b->dialog)))
                             webkit_script_dialog_confirm_set_confirmed(b->dialog, b->confirmed);
                         webkit_script_dialog_close(b->dialog);
                         webkit_script_dialog_unref(b->dialog);
                         delete b;
                     }),
                     box);
    gtk_widget_show_all(d);
    return TRUE;
}

gboolean decline_page_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    const char* text = webkit_script_dialog_get_message(dialog);
    std::fprintf(stderr, "[Shell] test run: page dialog declined: %s\n", text ? text : "");
    if (is_question(webkit_script_dialog_get_dialog_type(dialog)))
        webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
    return TRUE;
}

}  // namespace kl::shell
