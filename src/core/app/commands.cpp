#include "core/app/commands.h"

#include "core/settings/settings_commands.h"

namespace kl {

void register_all_commands(dispatch::Dispatcher& d) {
    settings::register_settings_commands(d);
    // Each subsystem adds its own line here.
}

}  // namespace kl
