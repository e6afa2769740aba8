/*
 * Decides at start whether to launch the language-model server, and at exit stops waiting
 * requests, the backend and that server, in that order.
 */
#include "core/app/lifecycle.h"

#include <atomic>
#include <chrono>
#include <system_error>

#include "core/env/backend.h"
#include "core/llm/model_check.h"
#include "core/llm/prompt_service.h"
#include "core/runtime/llm_control.h"
#include "core/settings/settings_commands.h"
#include "core/util/log.h"

namespace kl::lifecycle {
namespace fs = std::filesystem;

LlmAutostart llm_autostart(LlmControl* llm, const std::function<std::vector<fs::path>()>& candidates) {
    if (!settings::get_llm_enabled()) {
        log::llm("LLM support is disabled in settings. Skipping llama-server startup.");
        return LlmAutostart::Disabled;
    }
    if (!llm::model_file_present(candidates())) {
        log::llm("Qwen3-4B-Q4_K_M.gguf が未配置です。ダウンロード完了後に自動起動します。");
        return LlmAutostart::ModelMissing;
    }
    // With a null llm the result is still Started; callers learn that the conditions were met, not
    // that a server exists.
    if (llm) llm->start_in_background();
    return LlmAutostart::Started;
}

void shutdown_children(LlmControl* llm) {
    static std::atomic<bool> done{false};
    // The exchange lets exactly one caller through, even from several threads; a later caller
    // returns at once, possibly before the first has finished.
    if (done.exchange(true)) return;
    // A translation or chat waiting for the server would hold the end of the program.
    llm::end_waiting_requests();
    env::stop_backend();
    if (llm) llm->close_at_exit();
}

}  // namespace kl::lifecycle
