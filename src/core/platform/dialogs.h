#pragma once
// Message boxes with no owner window that block only the calling thread.
//
// The shell installs its GTK implementation (run on the main loop while the calling
// thread waits for the answer). Without one the built-in fallback writes the box to
// standard error and answers Cancel (false).
//
// Test mode: when KL_TEST_DIALOGS is set (any value), nothing is shown; each box is
// appended as one JSON line {"kind":"warning"|"confirm","title":..,"text":..} to the file
// named by KL_TEST_DIALOG_LOG (when set), and confirm boxes are answered by
// KL_TEST_DIALOG_ANSWER: "ok" answers true, anything else (default "cancel") false.
#include <memory>
#include <string>

namespace kl::platform {

class MessageBoxes {
  public:
    virtual ~MessageBoxes() = default;
    // Warning icon, one OK button; returns when closed.
    virtual void warning(const std::string& title, const std::string& text) = 0;
    // Information icon, OK and Cancel, kept above other windows. True only for OK;
    // closing the box or failing to show it is false.
    virtual bool confirm_topmost(const std::string& title, const std::string& text) = 0;
};

// Installs the implementation used from now on (nullptr: back to the fallback).
// Thread-safe; a box already open keeps the implementation it started with.
void set_message_boxes(std::unique_ptr<MessageBoxes> boxes);

// What the rest of the program calls (test mode first, then the installed
// implementation, then the fallback). Callable from any thread except the GTK main
// thread of a GTK implementation that waits on the main loop.
void show_warning(const std::string& title, const std::string& text);
bool show_confirm_topmost(const std::string& title, const std::string& text);

// The fallback on its own: logs the box to stderr; confirm answers false.
std::unique_ptr<MessageBoxes> make_fallback_message_boxes();

}  // namespace kl::platform
