#pragma once
#include "shell/shell.h"

namespace kl::shell {

// Fills the shell's hooks: the setup at start (saved window size, language-model
// auto-start, back-end starter, message boxes, menu bar, window-event listener) and
// the end (window state, companion processes).
void install_desktop(Shell& shell);

}  // namespace kl::shell
