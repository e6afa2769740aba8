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

// A model file counts only when bigger than this (a stub or a broken download is not a model).
inline constexpr std::uintmax_t kModelMinBytes = 1048576;

// True as soon as one candidate exists with a size above 1 MiB; a size that cannot be
// read counts as absent. Changes nothing.
bool model_file_present(const std::vector<std::filesystem::path> &candidates);

enum class LlmAutostart { Disabled, Started, ModelMissing };

// The language-model auto-start: skipped with a log line when use_llm is off (the model
// file is then not looked at); started in the background when the model file is present;
// otherwise a log line says it starts after the download. `candidates` (the model file's
// possible paths) is asked only when the switch is on. `llm` may be null (no server
// module): then nothing is started.
LlmAutostart llm_autostart(LlmControl *llm,
                           const std::function<std::vector<std::filesystem::path>()> &candidates);

// Ends what the program started: app.py (killed and waited for), its job (everything it
// started), then the language-model server. Runs once; later calls do nothing.
void shutdown_children(LlmControl *llm);

} // namespace kl::lifecycle
