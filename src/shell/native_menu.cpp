/*
 * Builds the GTK menu bar from the entries of menu::menu_bar() and can describe the finished bar
 * as JSON. Each clickable item carries its id as object data under one key; activation reads it
 * back and hands it to the menu code, and the description reads the same key. Installing needs a
 * window that already has its layout box attached as "kl-box".
 */
#include "shell/native_menu.h"

#include "core/app/menu.h"

namespace kl::shell {
using json = nlohmann::json;

namespace {
constexpr const char* kIdKey = "kl-menu-id";

void on_activate(GtkMenuItem* item, gpointer app) {
    // The pointer belongs to the item and is valid while the item lives; an item without an id is
    // ignored.
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
    if (id) menu::on_menu_event(*static_cast<AppHandle*>(app), id);
}
}  // namespace

GtkWidget* install_menu_bar(GtkWindow* window, AppHandle& app) {
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& sub : menu::menu_bar()) {
        GtkWidget* head = gtk_menu_item_new_with_label(sub.label.c_str());
        GtkWidget* menu = gtk_menu_new();
        for (const auto& item : sub.items) {
            GtkWidget* w;
            // An empty id marks a separator, which gets neither an id nor a handler.
            if (item.id.empty()) {
                w = gtk_separator_menu_item_new();
            } else {
                w = gtk_menu_item_new_with_label(item.label.c_str());
                // The item keeps its own copy of the id, freed with it, and so doesn't depend on
                // the life of the menu description.
                g_object_set_data_full(G_OBJECT(w), kIdKey, g_strdup(item.id.c_str()), g_free);
                // The data must be exactly an AppHandle pointer, because on_activate casts it back
                // from an untyped one. The handle has to outlive the bar.
                g_signal_connect(w, "activate", G_CALLBACK(on_activate), &app);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(head), menu);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), head);
    }
    auto* box = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), "kl-box"));
    // Without the box there is nowhere to put the bar. The null result is accepted by
    // describe_menu_bar, which then gives an empty array.
    if (!box) {
        gtk_widget_destroy(bar);
        return nullptr;
    }
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    // The bar is shown here because Shell::run() shows the window's contents before the set-up
    // hook adds the bar.
    gtk_widget_show_all(bar);
    return bar;
}

json describe_menu_bar(GtkWidget* bar) {
    json out = json::array();
    if (!bar) return out;
    GList* heads = gtk_container_get_children(GTK_CONTAINER(bar));
    for (GList* h = heads; h; h = h->next) {
        GtkMenuItem* head = GTK_MENU_ITEM(h->data);
        json items = json::array();
        if (GtkWidget* menu = gtk_menu_item_get_submenu(head)) {
            GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
            for (GList* c = children; c; c = c->next) {
                // Tested first, since a separator has no id or label to report.
                if (GTK_IS_SEPARATOR_MENU_ITEM(c->data)) {
                    items.push_back({{"separator", true}});
                    continue;
                }
                const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(c->data), kIdKey));
                const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(c->data));
                items.push_back({{"id", id ? id : ""},
                                 {"label", label ? label : ""},
                                 {"sensitive", static_cast<bool>(gtk_widget_get_sensitive(GTK_WIDGET(c->data)))}});
            }
            // Frees the list's links alone; the widgets still belong to the menu.
            g_list_free(children);
        }
        const char* label = gtk_menu_item_get_label(head);
        GtkAllocation a;
        // The position and size come from GTK's layout, so they are meaningful once the bar has
        // been laid out.
        gtk_widget_get_allocation(GTK_WIDGET(head), &a);
        out.push_back({{"label", label ? label : ""},
                       {"items", items},
                       {"x", a.x},
                       {"y", a.y},
                       {"width", a.width},
                       {"height", a.height}});
    }
    g_list_free(heads);
    return out;
}

}  // namespace kl::shell
