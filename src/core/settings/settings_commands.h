#pragma once
#include <optional>
#include <string>

#include "core/dispatch/dispatcher.h"
#include "core/runtime/llm_control.h"

namespace kl::settings {

// The getters used directly by native code as well as by the page.
bool get_llm_enabled();
std::string get_llm_translate_prompt();
std::optional<std::string> get_selected_studio();

// The language-model switch: stores it as use_llm, logs, and starts or stops the server
// (`llm` may be null). The save's outcome is answered; the server follows the switch either way.
Status apply_llm_enabled(LlmControl* llm, bool enabled);

// The settings commands: the getter/setter pairs, the language-model switch, the
// selected studio and the reset.
dispatch::CommandTable settings_commands();

}  // namespace kl::settings
