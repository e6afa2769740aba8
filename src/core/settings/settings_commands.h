#pragma once
#include <optional>
#include <string>

#include "core/dispatch/dispatcher.h"

namespace kl::settings {

// The getters used directly by native code as well as by the page.
bool get_llm_enabled();
std::string get_llm_translate_prompt();
std::optional<std::string> get_selected_studio();

// Registers the fifteen settings commands with the dispatcher.
void register_settings_commands(dispatch::Dispatcher& d);

}  // namespace kl::settings
