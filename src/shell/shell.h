#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app/wiring.h"
#include "core/runtime/app_handle.h"

namespace kl::shell {

struct Options {
    std::string self_test_script;  // test only: run this script in the page and exit with its result
    int self_test_timeout_s = 120;
};

// The running program: window `main`, its web view and the command channel.
class Shell : public AppHandle {
  public:
    explicit Shell(Options opts);
    ~Shell() override;

    int run();

    // AppHandle
    bool open_url(const std::string& url) override;
    void run_on_main(std::function<void()> fn) override;
    void exit(int code) override;

    GtkWindow* window() const { return window_; }
    WebKitWebView* view() const { return view_; }
    dispatch::Dispatcher& dispatcher() { return core_->dispatcher(); }
    dispatch::Services& services() { return core_->services(); }

    // Hooks the environment layer fills (menu, setup, shutdown).
    std::function<void(Shell&)> on_setup;
    std::function<void(Shell&)> on_shutdown;
    // Self-test mode only: answers the page's other "selftest_*" questions (menu, window state).
    std::function<nlohmann::json(const std::string& kind)> selftest_query;

  protected:
    void send_event(const std::string& event, const nlohmann::ordered_json& payload) override;

  private:
    void create_window();
    void flush_events();
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
    static void on_asset_request(WebKitURISchemeRequest*, gpointer);
    bool sender_allowed() const;
    void start_self_test();

    Options opts_;
    const std::string channel_key_;  // proves a message comes from the bridge in the top frame
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    std::unique_ptr<Core> core_;
    bool bridge_ready_ = false;
    std::deque<std::pair<std::string, std::string>> queued_events_;  // main thread only
    int exit_code_ = 0;
    bool self_test_started_ = false;
};

}  // namespace kl::shell
