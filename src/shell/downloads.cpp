/*
 * Saves files the page offers for download and tells the page how each save ended. Each new
 * download gets a Save record attached to it, then passes through up to three signals: one picks
 * the destination, one notes a failure or cancel, and the last turns the record into a notice. The
 * parent window and the notice callback reach these handlers through one shared Handler passed as
 * signal data. A cancel takes the same route as an error, so the notice is built in one place.
 */
#include "shell/downloads.h"

#include <string>

#include "shell/test_switches.h"

namespace kl::shell {
namespace {

struct Handler {
    GtkWindow* parent;
    SaveNotice notice;
};

// One save: the name the page asked for and how it ended.
struct Save {
    std::string name;
    // Empty means no failure, which is how on_finished tells "failed" from "saved"; on_failed
    // therefore never stores an empty text for a missing error.
    std::string error;
    bool cancelled = false;
};

Save* save_of(WebKitDownload* download) { return static_cast<Save*>(g_object_get_data(G_OBJECT(download), "kl-save")); }

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
    GtkWindow* parent = static_cast<Handler*>(data)->parent;
    std::string name = suggested && *suggested ? suggested : "download";
    // This is the suggested name, not the chosen one: if the user renames a.json to b.json in the
    // dialog, the notice has the name a.json and a path ending in b.json.
    save_of(download)->name = name;
    if (test_switches::download_cancelled()) {
        // Cancelling makes WebKit emit "failed" with the cancelled-by-user code and then
        // "finished", so the page still gets its notice.
        webkit_download_cancel(download);
        return TRUE;
    }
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
    // Runs a nested main loop until the user answers, so other main-loop work goes on meanwhile.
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

void on_failed(WebKitDownload* download, GError* error, gpointer) {
    Save* save = save_of(download);
    if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) save->cancelled = true;
    else save->error = error && error->message ? error->message : "unknown error";
}

// Emitted last, after "failed" when it failed.
void on_finished(WebKitDownload* download, gpointer data) {
    const Save* save = save_of(download);
    nlohmann::ordered_json notice = {{"name", save->name}};
    if (save->cancelled) {
        notice["outcome"] = "cancelled";
    } else if (!save->error.empty()) {
        notice["outcome"] = "failed";
        notice["error"] = save->error;
    } else {
        notice["outcome"] = "saved";
        const gchar* uri = webkit_download_get_destination(download);
        // A destination that can't be turned into a local file name gives an empty path; the
        // outcome stays "saved".
        gchar* path = uri ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
        notice["path"] = path ? path : "";
        g_free(path);
    }
    static_cast<Handler*>(data)->notice(notice);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    // The download object owns the record and deletes it when it is finalized, so the handlers can
    // look it up without owning it. The record is attached before the signals are connected
    // because each of them expects to find it.
    g_object_set_data_full(G_OBJECT(download), "kl-save", new Save, [](gpointer p) { delete static_cast<Save*>(p); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), data);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), data);
}

}  // namespace

void install_download_handler(WebKitWebContext* context, GtkWindow* parent, SaveNotice notice) {
    // Lives as long as the web context, which is the program's.
    auto* handler = new Handler{parent, std::move(notice)};
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), handler);
}

}  // namespace kl::shell
