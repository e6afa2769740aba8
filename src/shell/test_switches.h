#pragma once
// Every switch the window tests set in the environment, read in this one place. None is
// set in normal use; each replaces a step that needs a person (a save dialog, a browser,
// a message box) with one the test can check.
#include <memory>
#include <optional>
#include <string>

#include "core/platform/dialogs.h"

namespace kl::shell::test_switches {

// KL_TEST_DOWNLOAD_DIR: page downloads are saved into this folder without a dialog.
std::optional<std::string> download_dir();
// KL_TEST_DOWNLOAD_CANCEL (any value): the save dialog of a page download is answered
// with "キャンセル" without being shown.
bool download_cancelled();
// KL_TEST_URL_LOG: addresses for the browser are appended to this file instead.
std::optional<std::string> url_log();
// KL_TEST_DIALOGS (any value): message boxes are recorded, not shown, as JSON lines in
// KL_TEST_DIALOG_LOG (when set); confirm boxes answer OK only when KL_TEST_DIALOG_ANSWER
// is "ok". Empty when the switch is off.
std::unique_ptr<platform::MessageBoxes> message_boxes();
// KL_TEST_LLAMA_THREADS: the language-model server computes with this many threads (a
// busy shared test machine, where more threads only wait on each other).
std::optional<int> llama_threads();
// KL_TEST_DIALOGS also declines the page's alert and confirm boxes, as a self-test run does.
bool page_dialogs_declined();
// KL_TEST_PAGE_DIALOGS=show: the page's boxes show as for a user, also in a self-test or
// with KL_TEST_DIALOGS, for a test that answers them on the screen.
bool page_dialogs_shown();
// The Web Inspector: on in debug builds, or with KL_WEB_INSPECTOR=1 for a developer;
// off in a release build, where it would let anyone at the keyboard run code in the page.
bool web_inspector_enabled();

}  // namespace kl::shell::test_switches
