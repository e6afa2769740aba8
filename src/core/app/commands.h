#pragma once
#include "core/dispatch/dispatcher.h"

namespace kl {
// Registers every subsystem's command handlers with the dispatcher.
void register_all_commands(dispatch::Dispatcher& d);
}  // namespace kl
