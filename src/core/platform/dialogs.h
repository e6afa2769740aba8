#pragma once
// Message boxes with no owner window that block only the calling thread.
//
// The shell installs its GTK implementation (run on the main loop while the calling
// thread waits for the answer). Without one the built-in fallback writes the box to
// standard error and answers Cancel (false).
#include <filesystem>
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

// What the rest of the program calls (the installed implementation, else the fallback). Callable from any thread except
// the GTK main thread of a GTK implementation that waits on the main loop.
void show_warning(const std::string& title, const std::string& text);
bool show_confirm_topmost(const std::string& title, const std::string& text);

// The fallback on its own: logs the box to stderr; confirm answers false.
std::unique_ptr<MessageBoxes> make_fallback_message_boxes();

#ifdef _WIN32
// The system's message boxes (MessageBoxW), for a Windows program to install.
std::unique_ptr<MessageBoxes> make_system_message_boxes();
#endif

// For test runs: shows nothing; appends each box as one JSON line
// {"kind":"warning"|"confirm","title":..,"text":..} to `log_path` (unless empty), and
// answers every confirm box with `confirm_answer`.
std::unique_ptr<MessageBoxes> make_recording_message_boxes(std::filesystem::path log_path, bool confirm_answer);

}  // namespace kl::platform
