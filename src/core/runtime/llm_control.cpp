/*
 * Stops a running server at program end, logging before and after the stop.
 */
#include "core/runtime/llm_control.h"

#include "core/util/log.h"

namespace kl {

void LlmControl::close_at_exit() {
    if (!is_running()) return;
    log::companion("llama-server および子プロセスを終了します...");
    stop();
    log::companion("llama-server 終了完了。");
}

}  // namespace kl
