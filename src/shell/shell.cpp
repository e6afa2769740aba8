/*
 * Runs the main window and its web view, serves the embedded page through a custom URI scheme and
 * carries calls between the page and the core. A page call arrives as a script message, is checked
 * for origin and channel key, goes to the dispatcher and is answered on the main loop, whichever
 * thread produced the result. Events travel the other way through a queue that waits until the
 * page's bridge reports ready. The window, view and queue belong to the GTK thread, and other
 * threads reach them through run_on_main(). In a self-test run, a script is executed in the page
 * and its tally becomes the exit code.
 */
#include "shell/shell.h"

#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "context/assets.h"
#include "context/identity.h"
#include "core/downloader/download.h"
#include "core/env/backend.h"
#include "core/env/system_load.h"
#include "core/llm/llama_server.h"
#include "core/platform/sysinfo.h"
#include "core/settings/settings.h"
#include "core/util/log.h"
#include "shell/downloads.h"
#include "shell/page_dialogs.h"
#include "shell/test_switches.h"
#include "shell/url_opener.h"

namespace kl::shell {
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {
// The included file has to supply a string literal. Its placeholders are filled in by
// create_window() before the script is injected.
const char* kBridgeScript =
#include "shell/bridge.js.inc"
    ;

// Same origin as our embedded page (identity::kAssetOrigin).
bool is_own_origin(const char* uri) {
    if (!uri) return false;
    GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!u) return false;
    // GLib reports port -1 when the address names none, so the same scheme and host with an
    // explicit port is a different origin. Null and unparsable addresses were already turned down
    // above.
    bool ok = g_strcmp0(g_uri_get_scheme(u), identity::kAssetScheme) == 0 &&
              g_strcmp0(g_uri_get_host(u), identity::kAssetHost) == 0 && g_uri_get_port(u) == -1;
    g_uri_unref(u);
    return ok;
}

fs::path web_data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // An XDG_DATA_HOME that is set but empty counts as unset and falls back to .local/share under
    // the profile folder.
    fs::path base = xdg && *xdg ? fs::path(xdg) : settings::profile_dir() / ".local" / "share";
    return base / "korvel-lumeria";
}

// A fresh secret for each run. Only the bridge script, which the web view injects into
// the top frame alone, carries it; every frame can post to the channel, so a message
// without it (a blob:, about:blank or sandboxed frame) is refused.
std::string make_channel_key() {
    std::random_device rd;
    std::string key;
    // Eight hex digits and the terminating zero. Each of the four rounds adds a zero-padded 32-bit
    // value (10 becomes 0000000a), so the key is always 32 characters long and needs no escaping
    // inside a script.
    char hex[9];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(rd()));
        key += hex;
    }
    return key;
}

std::string with_value(std::string script, const std::string& placeholder, const std::string& value) {
    // Replaces the first occurrence alone; a script without the placeholder comes back unchanged.
    if (auto at = script.find(placeholder); at != std::string::npos) script.replace(at, placeholder.size(), value);
    return script;
}

bool prefers_dark_theme() {
    // g_object_get writes a whole gboolean, which is an int, through this pointer; a C++ bool
    // would be too small for it.
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark;
}

void reply_json(WebKitScriptMessageReply* reply, JSCContext* ctx, const nlohmann::ordered_json& envelope) {
    // The page receives JSON text, not an object, and has to parse it. The replace handler turns
    // invalid UTF-8 into the replacement character, where the default would throw, for example on
    // a badly encoded file name.
    std::string text = envelope.dump(-1, ' ', false, json::error_handler_t::replace);
    JSCValue* v = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
}
}  // namespace

Shell::Shell(Options opts) : opts_(std::move(opts)), channel_key_(make_channel_key()) {
    // The core gets this shell as its application handle, plus a factory for the language-model
    // server. The server's default thread count is changed only if a test switch supplies one.
    core_ = std::make_unique<Core>(*this, [](AppHandle* app, LlmState* state) -> std::shared_ptr<LlmControl> {
        llm::ServerConfig cfg;
        if (auto threads = test_switches::llama_threads()) cfg.threads = *threads;
        return llm::LlamaServer::create(app, state, cfg);
    });
}

Shell::~Shell() {
    // Tasks may still hold replies; let them end before the window state goes. A running
    // model download stops soon and keeps its files for the next start.
    downloader::cancel_running_download();
    // Comes after the cancel: joining first could wait for a whole model download.
    core_->tasks().join_all();
}

// GLib runs fn at once if the caller already owns the default main context, as the GTK thread does
// inside the loop; otherwise it is normally queued. A call from the main thread can therefore
// overtake work that other threads queued earlier. The function is moved to the heap because it
// may outlive this call, and the destroy callback deletes it after its single run.
void Shell::run_on_main(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void Shell::exit(int code) {
    // The code is set on the main loop just before the loop ends, so run() finds it when
    // gtk_main() returns.
    run_on_main([this, code] {
        exit_code_ = code;
        gtk_main_quit();
    });
}

bool Shell::open_url(const std::string& url) { return open_external_url(url); }

void Shell::send_event(const std::string& event, const nlohmann::ordered_json& payload) {
    // Serialized on the calling thread, so the payload need not outlive the call; the queue itself
    // is touched on the main loop.
    std::string p = payload.dump(-1, ' ', false, json::error_handler_t::replace);
    run_on_main([this, event, p] {
        queued_events_.emplace_back(event, p);
        flush_events();
    });
}

void Shell::flush_events() {
    // Events stay queued, in order, until the page has sent "ready". That message and each new
    // event call this method again, so nothing has to poll.
    if (!bridge_ready_ || !view_) return;
    while (!queued_events_.empty()) {
        auto [event, payload] = std::move(queued_events_.front());
        queued_events_.pop_front();
        // The payload is already JSON and goes in as a JavaScript literal, while the name is
        // quoted by dump(): page_download with {"a":1} becomes a call with "page_download" and
        // {"a":1} as its arguments. If the page has no dispatch function, the event is dropped.
        std::string script =
            "window.__SHELL_DISPATCH__ && window.__SHELL_DISPATCH__(" + json(event).dump() + ", " + payload + ");";
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

// Looks at the address of the view's top page, not at the frame that posted. That is why
// on_script_message() also asks for the channel key.
bool Shell::sender_allowed() const { return view_ && is_own_origin(webkit_web_view_get_uri(view_)); }

// Handles every message the page posts to the "kl" channel. The checks run from the outside in:
// page origin, channel key, then the kind of call. Small queries are answered on the spot, while
// "invoke" goes to the dispatcher and may be answered later from another thread. Returning TRUE
// tells WebKit that the reply is taken care of here, now or later.
gboolean Shell::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) {
    auto* self = static_cast<Shell*>(data);
    JSCContext* ctx = jsc_value_get_context(value);
    if (!self->sender_allowed()) {
        webkit_script_message_reply_return_error_message(reply, "refused: not our page");
        return TRUE;
    }
    json msg;
    {
        char* text = jsc_value_to_json(value, 0);
        // Parsing without exceptions gives a discarded value for bad JSON, which then fails the
        // object test below.
        msg = json::parse(text ? text : "null", nullptr, false);
        g_free(text);
    }
    // A missing key reads as JSON null, which never equals the key string, so it is refused like a
    // wrong one.
    if (!msg.is_object() || msg.value("key", json()) != self->channel_key_) {
        webkit_script_message_reply_return_error_message(reply, "refused: not our page's top frame");
        return TRUE;
    }
    // A missing or non-string kind becomes empty and ends up as "malformed call".
    std::string kind = msg.is_object() && msg.value("kind", json()).is_string() ? msg["kind"].get<std::string>() : "";
    if (kind == "ready") {
        // Set before the flush, which does nothing while the bridge counts as not ready.
        self->bridge_ready_ = true;
        self->flush_events();
        reply_json(reply, ctx, {{"ok", true}, {"value", nullptr}});
        return TRUE;
    }
    if (kind == "app_name") {
        reply_json(reply, ctx, {{"ok", true}, {"value", identity::kProductName}});
        return TRUE;
    }
    if (kind == "selftest_window" && !self->opts_.self_test_script.empty()) {
        int w = 0, h = 0;
        gtk_window_get_size(self->window_, &w, &h);
        reply_json(reply, ctx,
                   {{"ok", true},
                    {"value",
                     {{"label", gtk_widget_get_name(GTK_WIDGET(self->window_))},
                      {"title", gtk_window_get_title(self->window_) ? gtk_window_get_title(self->window_) : ""},
                      {"width", w},
                      {"height", h},
                      {"inspector", static_cast<bool>(webkit_settings_get_enable_developer_extras(
                                        webkit_web_view_get_settings(self->view_)))},
                      {"dark_theme", prefers_dark_theme()}}}});
        return TRUE;
    }
    // Other self-test queries go to the hook that install_desktop() fills. "selftest_window" never
    // gets here in a self-test run, as it was answered above.
    if (kind.starts_with("selftest_") && !self->opts_.self_test_script.empty() && self->selftest_query) {
        reply_json(reply, ctx, {{"ok", true}, {"value", self->selftest_query(kind)}});
        return TRUE;
    }
    if (kind != "invoke" || !msg.value("cmd", json()).is_string()) {
        reply_json(reply, ctx, {{"ok", false}, {"error", "malformed call"}});
        return TRUE;
    }
    std::string cmd = msg["cmd"].get<std::string>();
    std::optional<json> payload;
    // A raw call leaves the payload unset, which the handler can tell from an empty object. A
    // normal call without args passes {}, and one with args passes them as they are.
    if (!msg.value("raw", false)) payload = msg.contains("args") ? msg["args"] : json::object();

    // The answer may come long after this function has returned, so both objects are kept alive
    // until release() drops these references.
    webkit_script_message_reply_ref(reply);
    g_object_ref(ctx);
    struct Pending {
        WebKitScriptMessageReply* reply;
        JSCContext* ctx;
        std::atomic<bool> answered{false};
    };
    auto pending = std::make_shared<Pending>();
    pending->reply = reply;
    pending->ctx = ctx;
    auto release = [](Pending& p) {
        webkit_script_message_reply_unref(p.reply);
        g_object_unref(p.ctx);
    };
    dispatch::Responder respond = [self, pending, release](bool ok, const dispatch::reply_json& value) {
        // A handler may call back more than once, even from different threads. The exchange lets
        // the first call through and makes the others return, which matters because release() must
        // run a single time.
        if (pending->answered.exchange(true)) return;  // exactly once
        dispatch::reply_json envelope = ok ? dispatch::reply_json{{"ok", true}, {"value", value}}
                                           : dispatch::reply_json{{"ok", false}, {"error", value}};
        // The reply and its JavaScript context are used and released on the main loop, so a
        // worker's answer is handed over here as a plain JSON copy.
        self->run_on_main([pending, envelope, release] {
            reply_json(pending->reply, pending->ctx, envelope);
            release(*pending);
        });
    };
    // A false result means no handler took the command, so the page's promise is settled here with
    // an error text.
    if (!self->core_->dispatcher().invoke_handler(cmd, payload, respond)) respond(false, dispatch::not_found_text(cmd));
    return TRUE;
}

// Decides where each navigation goes. Our own pages, blobs of our origin and about:blank load in
// the view; anything else is ignored, and a web address opens in the external browser only after a
// user gesture, so a script can't open it by itself. Requests for a new window fail all three load
// tests, even for our own origin, and so never create a second view.
gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // default handling
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_origin(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Files the page makes itself (blob: of our origin) are saved through an <a download>.
    if (uri && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && g_str_has_prefix(uri, "blob:") &&
        is_own_origin(uri + 5)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    if (uri && g_strcmp0(uri, "about:blank") == 0 && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Everything else leaves our page: web links go to the user's browser, the rest is refused.
    if (uri && webkit_navigation_action_is_user_gesture(action) && is_external_web_url(uri)) open_external_url(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void Shell::on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    // A reload throws away the page's bridge, so events wait again until the new page reports
    // ready.
    if (ev == WEBKIT_LOAD_STARTED) self->bridge_ready_ = false;
    // "Finished" is reported for each load, and the flag keeps a reload from starting the test
    // script twice.
    if (ev == WEBKIT_LOAD_FINISHED && !self->opts_.self_test_script.empty() && !self->self_test_started_) {
        self->self_test_started_ = true;
        self->start_self_test();
    }
}

// Answers the page's requests from the assets built into the program. An address of another
// origin, a path that gives no key and an unknown asset all end as "not found". Byte ranges are
// supported, so a media element can seek in a file without fetching all of it.
void Shell::on_asset_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GError* err = nullptr;
    if (!is_own_origin(uri)) {
        err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
        webkit_uri_scheme_request_finish_error(request, err);
        // Finishing the request does not take over the error, so it is freed here.
        g_error_free(err);
        return;
    }
    auto key = asset_key_from_uri_path(webkit_uri_scheme_request_get_path(request));
    const AssetEntry* e = key ? resolve_asset(embedded_assets(), *key) : nullptr;
    if (!e) {
        err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    std::string mime = asset_mime_type(e->path, e->data, e->size);
    // Both ends are inclusive. The size test keeps an empty file from computing 0 - 1, which would
    // wrap around to a huge unsigned number.
    ByteRange range{0, e->size ? e->size - 1 : 0};
    RangeResult rr = RangeResult::None;
    if (SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request))
        if (const char* h = soup_message_headers_get_one(in, "Range")) rr = parse_range_header(h, e->size, range);

    SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(out, "Accept-Ranges", "bytes");
    soup_message_headers_append(out, "Cache-Control", "no-cache");
    int status = 200;
    const unsigned char* body = e->data;
    std::size_t len = e->size;
    if (rr == RangeResult::Unsatisfiable) {
        status = 416;
        std::string cr = "bytes */" + std::to_string(e->size);
        soup_message_headers_append(out, "Content-Range", cr.c_str());
        // The 416 answer has no body; its header gives the real size so the client can ask again.
        len = 0;
    } else if (rr == RangeResult::Ok) {
        status = 206;
        body = e->data + range.first;
        // Plus one because both ends count: bytes 200 to 299 of a 1000-byte file give a length of
        // 100 and the header "bytes 200-299/1000".
        len = range.last - range.first + 1;
        std::string cr =
            "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(e->size);
        soup_message_headers_append(out, "Content-Range", cr.c_str());
    }
    // The stream borrows the bytes and has no free function, so the asset data must stay in place
    // for as long as the response is being read.
    GInputStream* stream = g_memory_input_stream_new_from_data(body, static_cast<gssize>(len), nullptr);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(len));
    webkit_uri_scheme_response_set_status(resp, status, soup_status_get_phrase(status));
    webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, out);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
}

// Builds everything from the inside out: web context, content manager with the bridge, view, then
// window. The page is loaded last, so the URI scheme, the message channel and the signal handlers
// are all in place before its first request.
void Shell::create_window() {
    fs::path data = web_data_dir();
    std::string data_dir = (data / "webdata").string(), cache_dir = (data / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(context_, identity::kAssetScheme, on_asset_request, this, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(sec, identity::kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, identity::kAssetScheme);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // Who holds app.py's port as the page loads: the page's first requests go there, and
    // asking the program instead would wait for the page's first layout.
    std::string bridge = with_value(with_value(kBridgeScript, "__KL_CHANNEL_KEY__", channel_key_), "__KL_API_HOLDER__",
                                    kl::env::api_server_holder());
    // Injected at document start, so the bridge exists before the page's own scripts run. The text
    // is fixed here: a reload gets the same channel key and the same port holder as the first
    // load.
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so that no message can arrive without a
    // receiver.
    g_signal_connect(ucm, "script-message-with-reply-received::kl", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "kl", nullptr);

    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    const gchar* const cors_allowlist[] = {identity::kLoopbackCorsPattern, nullptr};
    webkit_web_view_set_cors_allowlist(view_, cors_allowlist);
    WebKitSettings* s = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(s, test_switches::web_inspector_enabled());
    webkit_settings_set_javascript_can_access_clipboard(s, TRUE);
    // Composited on the GPU where a driver offers one: the result video, the editors'
    // canvases and the spinner then cost the CPU that ComfyUI needs nothing. Without one,
    // OpenGL is the software rasterizer and every composited frame of this page costs tens
    // of times a plain paint (the status bar's 2 s update: 4.6 % of a core against 0.5 %),
    // so the page is painted without compositing. ("On demand" reads back as "always".)
    webkit_settings_set_hardware_acceleration_policy(s, platform::gpu_rendering_available()
                                                            ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                            : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    // A self-test or test run has nobody to answer the page's alert and confirm boxes (such
    // as the start-up offer of the language model): each is logged and answered as declined.
    if (!test_switches::page_dialogs_shown() &&
        (!opts_.self_test_script.empty() || test_switches::page_dialogs_declined()))
        g_signal_connect(view_, "script-dialog", G_CALLBACK(decline_page_dialog), nullptr);
    else
        g_signal_connect(view_, "script-dialog", G_CALLBACK(+[](WebKitWebView* v, WebKitScriptDialog* d, gpointer p) {
                             // The window is looked up when a dialog opens, because window_ is not
                             // created until further down.
                             return show_page_dialog(v, d, static_cast<Shell*>(p)->window_);
                         }),
                         this);
    // The window caption follows the page's title (the page's branding sets it).
    g_signal_connect(view_, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer p) {
                         auto* self = static_cast<Shell*>(p);
                         const char* t = webkit_web_view_get_title(v);
                         if (self->window_ && t && *t) gtk_window_set_title(self->window_, t);
                     }),
                     this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_widget_set_name(GTK_WIDGET(window_), identity::kWindowLabel);
    gtk_window_set_title(window_, identity::kWindowTitle);
    gtk_window_set_default_size(window_, identity::kWindowWidth, identity::kWindowHeight);
    // An icon that is missing, empty or unreadable is skipped and the window keeps GTK's default.
    // The pixbuf belongs to the loader, so it is handed to the window before the loader is
    // released.
    if (const AssetEntry* icon = resolve_asset(embedded_assets(), "/favicon.ico"); icon && icon->size) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        if (gdk_pixbuf_loader_write(loader, icon->data, icon->size, nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr))
            if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window_, pb);
        g_object_unref(loader);
    }
    // The light theme always. Setting it reloads the whole theme (about 30 ms before the
    // page can start), so only when the user's desktop asks for the dark one.
    if (prefers_dark_theme())
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // install_menu_bar() finds the box under this name. The view is packed from the end and the
    // bar from the start, so the bar lands on top although it is added later.
    g_object_set_data(G_OBJECT(window_), "kl-box", box);
    gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    // Closing the window ends the main loop, and run() then goes on to the shutdown hook.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
    install_download_handler(context_, window_,
                             [this](const nlohmann::ordered_json& notice) { send_event("page_download", notice); });
    webkit_web_view_load_uri(view_, (std::string(identity::kAssetOrigin) + identity::kStartPath).c_str());
}

void Shell::start_self_test() {
    std::ifstream in(opts_.self_test_script);
    std::stringstream ss;
    ss << in.rdbuf();
    // An unreadable script ends the run with code 2, distinct from the 1 of a failed test.
    if (!in) {
        std::fprintf(stderr, "self-test: cannot read %s\n", opts_.self_test_script.c_str());
        exit_code_ = 2;
        gtk_main_quit();
        return;
    }
    // The script becomes the body of an async function, so it can use await and return its result.
    // The helpers put in front of it include the channel key, without which the channel would
    // refuse them, and unwrap the value from the JSON reply.
    std::string body = "const selftestQuery = (kind) => window.webkit.messageHandlers.kl.postMessage({kind, key: '" +
                       channel_key_ +
                       "'}).then((t) => JSON.parse(t).value);\n"
                       "const selftestWindow = () => selftestQuery('selftest_window');\n" +
                       ss.str();
    // Covers a script whose promise never settles; running out of time is reported as one failed
    // test.
    g_timeout_add_seconds(
        opts_.self_test_timeout_s,
        [](gpointer p) -> gboolean {
            std::printf("self-test timed out\n0 passed, 1 failed\n");
            std::fflush(stdout);
            static_cast<Shell*>(p)->exit_code_ = 1;
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        this);
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
            auto* self = static_cast<Shell*>(p);
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
            // Starts out as a failure, so a script error or a result that is not an object is
            // never counted as a pass.
            int passed = 0, failed = 1;
            if (!v) {
                std::printf("self-test script failed: %s\n", err ? err->message : "?");
                if (err) g_error_free(err);
            } else {
                char* text = jsc_value_to_json(v, 0);
                json r = json::parse(text ? text : "null", nullptr, false);
                g_free(text);
                g_object_unref(v);
                if (r.is_object()) {
                    for (const auto& l : r.value("lines", json::array()))
                        std::printf("%s\n", l.is_string() ? l.get<std::string>().c_str() : l.dump().c_str());
                    passed = r.value("passed", 0);
                    failed = r.value("failed", 1);
                }
            }
            std::printf("%d passed, %d failed\n", passed, failed);
            std::fflush(stdout);
            // At least one pass is required: 3 passed and 0 failed gives 0, but 0 passed and 0
            // failed gives 1, since a script that checked nothing proves nothing.
            self->exit_code_ = failed == 0 && passed > 0 ? 0 : 1;
            gtk_main_quit();
        },
        this);
}

int Shell::run() {
    create_window();
    gtk_widget_show_all(GTK_WIDGET(window_));
    // Runs once the window exists and is shown but before the loop starts, so the hook can resize
    // it, add the menu bar and connect to its events.
    if (on_setup) on_setup(*this);
    gtk_main();
    // Held from here on: a task answering after the loop ended would otherwise run its
    // reply on its own thread instead of queueing it for a loop that never runs again.
    g_main_context_acquire(g_main_context_default());
    // Runs while the shell is still whole; the destructor joins the remaining tasks afterwards.
    if (on_shutdown) on_shutdown(*this);
    return exit_code_;
}

}  // namespace kl::shell
