#pragma once
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kl {

// What command handlers and background work may ask of the running program.
// The shell implements it; tests use a recording fake.
class AppHandle {
  public:
    virtual ~AppHandle() = default;
    // Pushes an event to the page; callable from any thread, queued until the page listens.
    // The payload's members keep their order. A name of anything but ASCII letters, digits,
    // '-', '/', ':' and '_' (or an empty one) is refused: false, nothing is sent.
    bool emit(const std::string& event, const nlohmann::ordered_json& payload) {
        if (!valid_event_name(event)) return false;
        send_event(event, payload);
        return true;
    }
    static bool valid_event_name(std::string_view name) {
        if (name.empty()) return false;
        for (char c : name) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '/' || c == ':' || c == '_';
            if (!ok) return false;
        }
        return true;
    }
    // Opens an http(s)/mailto/tel address with the desktop's default handler (never through a shell).
    virtual bool open_url(const std::string& url) = 0;
    // Runs fn on the main (event-loop) thread; returns at once.
    virtual void run_on_main(std::function<void()> fn) = 0;
    // Ends the event loop; the process exits with this code.
    virtual void exit(int code) = 0;

  protected:
    // Delivers an event whose name has been checked.
    virtual void send_event(const std::string& event, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace kl
