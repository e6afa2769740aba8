/* Reference for the start-up benchmark: the same stack (GTK 3 + WebKitGTK 4.1) showing a
 * one-line page that makes one request to 127.0.0.1:8388, as our page's start-up does. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char *kPage =
    "<!doctype html><meta charset=utf-8><p>bare window</p>"
    "<script>fetch('http://127.0.0.1:8388/api/check_comfyui_status').catch(()=>{});</script>";

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
    WebKitWebView *view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_html(view, kPage, "http://localhost/");
    gtk_widget_show_all(win);
    gtk_main();
    return 0;
}
