/*
 * Turns environment variables into typed answers for the shell. Nothing is cached: a variable is
 * read again on each call that depends on it.
 */
#include "shell/test_switches.h"

#include <cstdlib>

namespace kl::shell::test_switches {
namespace {
// An unset variable and an empty one both give nullopt, so callers have a single off state.
std::optional<std::string> nonempty(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}
}  // namespace

std::optional<std::string> download_dir() { return nonempty("KL_TEST_DOWNLOAD_DIR"); }

bool download_cancelled() { return std::getenv("KL_TEST_DOWNLOAD_CANCEL") != nullptr; }

std::optional<std::string> url_log() { return nonempty("KL_TEST_URL_LOG"); }

std::unique_ptr<platform::MessageBoxes> message_boxes() {
    if (!std::getenv("KL_TEST_DIALOGS")) return nullptr;
    return platform::make_recording_message_boxes(nonempty("KL_TEST_DIALOG_LOG").value_or(""),
                                                  nonempty("KL_TEST_DIALOG_ANSWER") == "ok");
}

std::optional<int> llama_threads() {
    auto v = nonempty("KL_TEST_LLAMA_THREADS");
    if (!v) return std::nullopt;
    // atoi gives 0 for text without a leading number, so "abc", "0" and "-2" leave the thread
    // count unset, while "4" gives 4.
    int n = std::atoi(v->c_str());
    return n > 0 ? std::optional<int>(n) : std::nullopt;
}

bool page_dialogs_declined() { return std::getenv("KL_TEST_DIALOGS") != nullptr; }

bool page_dialogs_shown() { return nonempty("KL_TEST_PAGE_DIALOGS") == "show"; }

bool web_inspector_enabled() {
#ifndef NDEBUG
    return true;
#else
    const char* v = std::getenv("KL_WEB_INSPECTOR");
    return v && std::string(v) == "1";
#endif
}

}  // namespace kl::shell::test_switches
