#pragma once
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace kl {

// What command handlers and background work may ask of the running program.
// The shell implements it; tests use a recording fake.
class AppHandle {
  public:
    virtual ~AppHandle() = default;
    // Pushes an event to the page; callable from any thread, queued until the page listens.
    virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
    // Opens an http(s)/mailto/tel address with the desktop's default handler (never through a shell).
    virtual bool open_url(const std::string& url) = 0;
    // Runs fn on the main (event-loop) thread; returns at once.
    virtual void run_on_main(std::function<void()> fn) = 0;
    // Ends the event loop; the process exits with this code.
    virtual void exit(int code) = 0;
};

}  // namespace kl
