/*
 * Makes the server follow the user's switch and the program's end, logging each step before it is
 * taken.
 */
#include "core/llm/llm_control.h"
#include "core/settings/settings.h"
#include "core/util/log.h"

namespace kl {

void LlmControl::close_at_exit() {
    if (!is_running()) return;
    log::starter("llama-server および子プロセスを終了します...");
    stop();
    log::starter("llama-server 終了完了。");
}

Status apply_llm_enabled(LlmControl* llm, bool enabled) {
    Status saved = settings::save_llm_enabled(enabled);
    if (enabled) {
        log::llm("LLM support enabled by user setting.");
        if (llm && !llm->is_running()) llm->start_in_background();
    } else {
        log::llm("LLM support disabled by user setting. Terminating server...");
        // stop() waits for the server to end, so switching off can take a while; switching on
        // returns at once.
        if (llm) llm->stop();
    }
    return saved;
}

}  // namespace kl
