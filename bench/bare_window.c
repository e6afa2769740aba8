/* Reference for the start-up benchmark: the same stack (GTK 3 + WebKitGTK 4.1) showing a
 * one-line page that makes one request to 127.0.0.1:8388, as our page's start-up does.
 * With `--page <folder> <scheme> <start address> <loopback CORS pattern>` it shows our studio
 * page instead, its files read from that folder through the same scheme and origin the
 * program uses (the benchmark passes the program's own), with nothing else of ours: the
 * difference to the program is then the shell's own cost. */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* kPage =
    "<!doctype html><meta charset=utf-8><p>bare window</p>"
    "<script>fetch('http://127.0.0.1:8388/api/check_comfyui_status').catch(()=>{});</script>";

static void serve_file(WebKitURISchemeRequest* request, gpointer folder) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    GError* err = NULL;
    if (!path || strstr(path, "..")) {
        err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    char* file = g_build_filename((const char*)folder, path, NULL);
    char* data = NULL;
    gsize len = 0;
    if (!g_file_get_contents(file, &data, &len, &err)) {
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        g_free(file);
        return;
    }
    const char* mime = g_str_has_suffix(file, ".js")      ? "text/javascript"
                       : g_str_has_suffix(file, ".css")   ? "text/css"
                       : g_str_has_suffix(file, ".html")  ? "text/html"
                       : g_str_has_suffix(file, ".json")  ? "application/json"
                       : g_str_has_suffix(file, ".woff2") ? "font/woff2"
                                                          : "application/octet-stream";
    GInputStream* stream = g_memory_input_stream_new_from_data(data, (gssize)len, g_free);
    webkit_uri_scheme_request_finish(request, stream, (gint64)len, mime);
    g_object_unref(stream);
    g_free(file);
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    const char* folder = argc > 5 && strcmp(argv[1], "--page") == 0 ? argv[2] : NULL;
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    if (folder) {
        WebKitWebContext* context = webkit_web_view_get_context(view);
        const char* scheme = argv[3];
        webkit_web_context_register_uri_scheme(context, scheme, serve_file, (gpointer)folder, NULL);
        WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(sec, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme);
        const gchar* const loopback[] = {argv[5], NULL};
        webkit_web_view_set_cors_allowlist(view, loopback);
        webkit_web_view_load_uri(view, argv[4]);
    } else {
        webkit_web_view_load_html(view, kPage, "http://localhost/");
    }
    gtk_widget_show_all(win);
    gtk_main();
    return 0;
}
