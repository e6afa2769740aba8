/*
 * Shows message boxes for callers on any thread and gives back the answer. On the GTK thread,
 * ask() runs the dialog in place; from another thread it queues the dialog on the main loop and
 * blocks on a Pending record until someone answers. Those records are also kept in a process-wide
 * list, through which close_all() answers them at the end of the program and turns away later
 * worker calls.
 */
#include "shell/message_boxes_gtk.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace kl::shell {

// Shared by the waiting thread, the queued closure, the dialog's signal handler and the open list,
// so it lives until the last of them lets go. The mutex guards answered and ok.
struct GtkMessageBoxes::Pending {
    std::mutex mutex;
    std::condition_variable cv;
    bool answered = false;
    bool ok = false;
    GtkWidget* dialog = nullptr;  // main thread only

    void answer(bool value) {
        std::lock_guard lock(mutex);
        // The first answer stands: after a click on OK, a later answer(false) from close_all()
        // leaves ok true.
        if (answered) return;
        answered = true;
        ok = value;
        cv.notify_all();
    }
};

namespace {
struct OpenBoxes {
    std::mutex mutex;
    std::set<std::shared_ptr<GtkMessageBoxes::Pending>> waiting;  // boxes waiting for an answer
    // Once set it stays set. It is checked under the same lock that adds a box, so a box is either
    // in the list close_all() copies or refused.
    bool closed = false;
};

// Never destroyed: a caller that close_all wakes at shutdown leaves ask() through this
// list while the process may already be running its exit-time destructors.
OpenBoxes& open_boxes() {
    static auto* boxes = new OpenBoxes;
    return *boxes;
}

GtkWidget* build_dialog(bool confirm, const std::string& title, const std::string& text) {
    // "%s": the text is shown as it is, never read as a format or as markup.
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                                          confirm ? GTK_MESSAGE_INFO : GTK_MESSAGE_WARNING,
                                          confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
    if (confirm) {
        gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
        gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);  // Enter answers OK, the first button
    }
    return d;
}
}  // namespace

// Has to be constructed on the GTK thread, since ask() compares callers with the id stored here.
GtkMessageBoxes::GtkMessageBoxes(AppHandle& app) : app_(app), main_thread_(std::this_thread::get_id()) {}
GtkMessageBoxes::~GtkMessageBoxes() = default;

void GtkMessageBoxes::warning(const std::string& title, const std::string& text) { ask(false, title, text); }

bool GtkMessageBoxes::confirm_topmost(const std::string& title, const std::string& text) {
    return ask(true, title, text);
}

bool GtkMessageBoxes::ask(bool confirm, const std::string& title, const std::string& text) {
    if (std::this_thread::get_id() == main_thread_) {
        // Already on the main loop: nobody else could run the dialog for us.
        GtkWidget* d = build_dialog(confirm, title, text);
        gint r = gtk_dialog_run(GTK_DIALOG(d));
        gtk_widget_destroy(d);
        // Closing the dialog with the window button or Escape is a different response and counts
        // as false.
        return r == GTK_RESPONSE_OK;
    }
    auto pending = std::make_shared<Pending>();
    auto& boxes = open_boxes();
    {
        std::lock_guard lock(boxes.mutex);
        if (boxes.closed) return false;
        boxes.waiting.insert(pending);
    }
    // Everything is captured by value: close_all() can release the caller before this closure
    // runs, and references to its strings would then dangle.
    app_.run_on_main([pending, confirm, title, text] {
        {
            std::lock_guard lock(pending->mutex);
            if (pending->answered) return;  // closed before it could be shown
        }
        GtkWidget* d = build_dialog(confirm, title, text);
        pending->dialog = d;
        // The handler gets its own heap-allocated shared_ptr, deleted with the closure, so the
        // record outlives a caller that has already returned.
        g_signal_connect_data(
            d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer p) {
                auto& pend = **static_cast<std::shared_ptr<Pending>*>(p);
                pend.answer(response == GTK_RESPONSE_OK);
                // Cleared before the widget goes, so that close_all() doesn't destroy it a second
                // time.
                pend.dialog = nullptr;
                gtk_widget_destroy(GTK_WIDGET(dialog));
            }),
            new std::shared_ptr<Pending>(pending),
            [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Pending>*>(p); }, GConnectFlags(0));
        gtk_widget_show_all(d);
        gtk_window_present(GTK_WINDOW(d));
    });
    bool ok;
    {
        std::unique_lock lock(pending->mutex);
        // The predicate covers an answer that came before the wait began, as well as spurious
        // wake-ups.
        pending->cv.wait(lock, [&] { return pending->answered; });
        ok = pending->ok;
    }
    std::lock_guard lock(boxes.mutex);
    boxes.waiting.erase(pending);
    return ok;
}

void GtkMessageBoxes::close_all(bool on_main) {
    std::set<std::shared_ptr<Pending>> open;
    auto& boxes = open_boxes();
    {
        std::lock_guard lock(boxes.mutex);
        boxes.closed = true;
        // Works on a copy, so the list's lock is not held while dialogs are destroyed and woken
        // callers can remove their entries.
        open = boxes.waiting;
    }
    for (const auto& p : open) {
        p->answer(false);
        if (p->dialog && on_main) {
            GtkWidget* d = p->dialog;
            p->dialog = nullptr;
            gtk_widget_destroy(d);
        }
    }
}

}  // namespace kl::shell
