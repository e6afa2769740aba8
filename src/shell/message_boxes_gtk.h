#pragma once
#include <memory>
#include <thread>

#include "core/platform/dialogs.h"
#include "core/runtime/app_handle.h"

namespace kl::shell {

// Message boxes as GTK dialogs. A box is built and shown on the main loop while the
// calling thread waits for the answer (GTK is single-threaded); a call made on the main
// thread itself runs the dialog in a nested loop.
class GtkMessageBoxes : public platform::MessageBoxes {
  public:
    explicit GtkMessageBoxes(AppHandle& app);
    ~GtkMessageBoxes() override;
    void warning(const std::string& title, const std::string& text) override;
    bool confirm_topmost(const std::string& title, const std::string& text) override;

    // Answers every open box with Cancel/closed and makes later boxes answer at once:
    // once the main loop has ended nothing could show them and their callers would wait forever.
    // on_main: called on the main thread, so the open dialogs can be destroyed too.
    static void close_all(bool on_main);

    struct Pending;

  private:
    bool ask(bool confirm, const std::string& title, const std::string& text);
    AppHandle& app_;
    std::thread::id main_thread_;  // the thread that builds the shell runs GTK
};

}  // namespace kl::shell
