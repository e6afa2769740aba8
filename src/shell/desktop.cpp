#include "shell/desktop.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <thread>

#include "core/app/lifecycle.h"
#include "core/app/window_state.h"
#include "core/env/backend.h"
#include "core/env/folders.h"
#include "core/platform/dialogs.h"
#include "core/util/log.h"
#include "shell/message_boxes_gtk.h"
#include "shell/native_menu.h"
#include "shell/test_switches.h"

namespace kl::shell {
namespace {

struct DesktopState {
    GtkWidget* menu_bar = nullptr;
    GtkWindow* window = nullptr;
    bool window_gone = false;  // set on destroy: the window pointer is no longer usable
    std::unique_ptr<window_state::StateWriter> state_writer;
};
DesktopState g_desktop;  // main thread only

// The model check asks app.py for the ComfyUI folder, which takes a Python start: it runs
// beside the page's load, not on the main thread that serves the page. The end of the
// program waits for it, so nothing starts a child after the children were stopped.
// Never destroyed: a worker that only starts after main returned still finds it.
struct StartupWork {
    std::mutex mutex;
    bool children_stopped = false;
};
StartupWork& g_startup = *new StartupWork;

void stop_children(Shell& shell) {
    std::lock_guard lock(g_startup.mutex);
    g_startup.children_stopped = true;
    lifecycle::shutdown_children(shell.services().llm);
}

enum class Write { throttled, now };

void save_window_state(GtkWindow* w, Write when = Write::throttled) {
    window_state::Snapshot snap;
    snap.maximized = gtk_window_is_maximized(w);
    // Once unmapped (while being destroyed) GTK answers the configured default size,
    // not the real one: the size query counts as failed and the stored size stays.
    if (!snap.maximized && gtk_widget_get_mapped(GTK_WIDGET(w))) {
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);  // logical client area
        double scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
        if (width > 0 && height > 0) snap.size = window_state::logical_size(width * scale, height * scale, scale);
    }
    if (!g_desktop.state_writer) {
        window_state::save(snap);
        return;
    }
    g_desktop.state_writer->submit(snap);
    if (when == Write::now) g_desktop.state_writer->flush();  // the process may end right after
}

void restore_window_state(GtkWindow* w) {
    auto plan = window_state::load_plan();
    if (plan.size)
        gtk_window_resize(w, static_cast<int>(std::lround(plan.size->width)),
                          static_cast<int>(std::lround(plan.size->height)));
    if (plan.maximize) gtk_window_maximize(w);
}

void connect_window_events(Shell& shell) {
    GtkWindow* w = shell.window();
    g_signal_connect(w, "configure-event", G_CALLBACK(+[](GtkWindow* win, GdkEvent*, gpointer) -> gboolean {
                         save_window_state(win);  // resized or moved
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(w, "window-state-event",
                     G_CALLBACK(+[](GtkWindow* win, GdkEventWindowState* e, gpointer) -> gboolean {
                         if (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) save_window_state(win);
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(w, "delete-event", G_CALLBACK(+[](GtkWindow* win, GdkEvent*, gpointer) -> gboolean {
                         save_window_state(win, Write::now);
                         return FALSE;  // the close goes ahead
                     }),
                     nullptr);
    g_signal_connect(w, "destroy", G_CALLBACK(+[](GtkWindow* win, gpointer data) {
                         save_window_state(win, Write::now);
                         g_desktop.window_gone = true;
                         stop_children(*static_cast<Shell*>(data));
                     }),
                     &shell);
}

void setup_app(Shell& shell) {
    auto recorded = test_switches::message_boxes();
    if (recorded) platform::set_message_boxes(std::move(recorded));
    else platform::set_message_boxes(std::make_unique<GtkMessageBoxes>(shell));
    GtkWindow* w = shell.window();
    g_desktop.window = w;
    g_desktop.state_writer = std::make_unique<window_state::StateWriter>();
    if (w) restore_window_state(w);
    // The language-model decision, then the back-end starter, in that order on one worker.
    try {
        std::thread([&shell] {
            std::lock_guard lock(g_startup.mutex);
            if (g_startup.children_stopped) return;
            lifecycle::llm_autostart(shell.services().llm, env::qwen_model_path);
            // Through the main loop alone: the starter may outlive the shell.
            env::start_backend_starter([] {
                g_idle_add_full(
                    G_PRIORITY_DEFAULT,
                    [](gpointer) -> gboolean {
                        if (!g_desktop.window_gone && g_desktop.window) gtk_widget_show(GTK_WIDGET(g_desktop.window));
                        return G_SOURCE_REMOVE;
                    },
                    nullptr, nullptr);
            });
        }).detach();
    } catch (const std::exception& e) {
        log::raw(std::string("failed to spawn thread: ") + e.what());
        std::abort();
    }
    if (w) {
        g_desktop.menu_bar = install_menu_bar(w, shell);
        connect_window_events(shell);
    }
}

void end_app(Shell& shell) {
    // The menu's quit ends the loop without destroying the window: save its state here.
    if (!g_desktop.window_gone && shell.window()) {
        save_window_state(shell.window(), Write::now);
        // Gone from the screen at once, whatever the end of the program still waits for.
        gtk_widget_hide(GTK_WIDGET(shell.window()));
    }
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
    g_desktop.state_writer.reset();  // writes anything still waiting
    stop_children(shell);
    GtkMessageBoxes::close_all(true);
    platform::set_message_boxes(nullptr);
}

// Test only: boxes asked from a worker thread, as the start-up checks do; the window test answers them.
struct BoxProbe {
    std::mutex mutex;
    nlohmann::json answers = nlohmann::json::array();
};
BoxProbe g_box_probe;

void start_box_probe() {
    std::thread([] {
        auto record = [](nlohmann::json v) {
            std::lock_guard lock(g_box_probe.mutex);
            g_box_probe.answers.push_back(std::move(v));
        };
        platform::show_warning("試験: 警告", "警告の本文");
        record("warning closed");
        record(platform::show_confirm_topmost("試験: 確認 1", "OK で答えてください"));
        record(platform::show_confirm_topmost("試験: 確認 2", "キャンセルで答えてください"));
    }).detach();
}

nlohmann::json selftest_query(Shell& shell, const std::string& kind) {
    if (kind == "selftest_boxes") {
        start_box_probe();
        return nullptr;
    }
    if (kind == "selftest_box_answers") {
        std::lock_guard lock(g_box_probe.mutex);
        return g_box_probe.answers;
    }
    if (kind == "selftest_menu") return describe_menu_bar(g_desktop.menu_bar);
    if (kind == "selftest_window_state" && shell.window()) {
        int x = 0, y = 0;
        gtk_window_get_position(shell.window(), &x, &y);
        return {{"maximized", static_cast<bool>(gtk_window_is_maximized(shell.window()))}, {"x", x}, {"y", y}};
    }
    return nullptr;
}
}  // namespace

void install_desktop(Shell& shell) {
    shell.on_setup = setup_app;
    shell.on_shutdown = end_app;
    shell.selftest_query = [&shell](const std::string& kind) { return selftest_query(shell, kind); };
}

}  // namespace kl::shell
