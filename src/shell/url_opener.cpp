/*
 * Decides which addresses may leave the program and hands them to the desktop's default handler,
 * or to a log file in tests. The scheme check comes first, so a refused address is neither
 * recorded nor launched.
 */
#include "shell/url_opener.h"

#include <gio/gio.h>

#include <fstream>

#include "core/platform/url_policy.h"
#include "core/util/log.h"
#include "shell/test_switches.h"

namespace kl::shell {

bool is_external_web_url(const char* uri) { return uri && is_web_url(uri); }

bool open_external_url(const std::string& url) {
    if (!url_scheme_allowed(url)) return false;
    // Tests record the address instead of starting a browser.
    if (auto record = test_switches::url_log()) {
        std::ofstream(*record, std::ios::app) << url << "\n";
        return true;
    }
    // GLib sets err only on failure, and the caller must free it.
    GError* err = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err);
    if (!ok) {
        log::window(std::string("could not open ") + url + ": " + (err ? err->message : "?"));
        if (err) g_error_free(err);
    }
    return ok;
}

}  // namespace kl::shell
