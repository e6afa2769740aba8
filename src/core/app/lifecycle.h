#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace kl {
class LlmControl;
}

// What the program decides once at start and does once at the end.
namespace kl::lifecycle {

enum class LlmAutostart { Disabled, Started, ModelMissing };

// The language-model auto-start: skipped with a log line when use_llm is off (the model
// file is then not looked at); started in the background when the model file is present;
// otherwise a log line says it starts after the download. `candidates` (the model file's
// possible paths) is asked only when the switch is on. `llm` may be null (no server
// module): then nothing is started.
LlmAutostart llm_autostart(LlmControl* llm, const std::function<std::vector<std::filesystem::path>()>& candidates);

// Ends what the program started: translations and chats still waiting (answered with an
// error at once), app.py (killed and waited for), its job (everything it started), then
// the language-model server. Runs once; later calls do nothing.
void shutdown_children(LlmControl* llm);

}  // namespace kl::lifecycle
