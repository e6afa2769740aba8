#include "shell/downloads.h"

#include <string>

#include "shell/test_switches.h"

namespace kl::shell {
namespace {

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer parent) {
    std::string name = suggested && *suggested ? suggested : "download";
    // Tests save without a dialog into a folder they name.
    if (auto dir = test_switches::download_dir()) {
        gchar* path = g_build_filename(dir->c_str(), name.c_str(), nullptr);
        gchar* uri = g_filename_to_uri(path, nullptr, nullptr);
        webkit_download_set_allow_overwrite(download, TRUE);
        webkit_download_set_destination(download, uri);
        g_free(uri);
        g_free(path);
        return TRUE;
    }
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new("保存", GTK_WINDOW(parent), GTK_FILE_CHOOSER_ACTION_SAVE, "保存", "キャンセル");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    gtk_file_chooser_set_current_name(fc, name.c_str());
    if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
        gtk_file_chooser_set_current_folder(fc, downloads);
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        gchar* uri = gtk_file_chooser_get_uri(fc);
        webkit_download_set_allow_overwrite(download, TRUE);  // the dialog already asked
        webkit_download_set_destination(download, uri);
        g_free(uri);
    } else {
        webkit_download_cancel(download);
    }
    g_object_unref(chooser);
    return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer parent) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), parent);
}

}  // namespace

void install_download_handler(WebKitWebContext* context, GtkWindow* parent) {
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), parent);
}

}  // namespace kl::shell
