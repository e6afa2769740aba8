#pragma once
#include "core/dispatch/dispatcher.h"
#include "core/downloader/catalogue.h"
#include "core/downloader/download.h"

namespace kl::downloader {
// download_model, start_qwen_download, the two progress commands and the three catalogue
// commands. `timings` and `folders` are for tests; the program uses the defaults.
struct CommandSetup {
    DownloadTimings timings;
    std::function<std::optional<std::string>(const char*)> getenv;
    std::function<std::filesystem::path()> models_dir;         // default: ComfyUI's models folder
    std::function<std::filesystem::path()> text_encoders_dir;  // default: its text_encoders folder
    std::function<CatalogueFolders()> catalogue_folders;       // default: the program's
    std::string qwen_url;                                      // default: the public model host
};
dispatch::CommandTable download_commands(CommandSetup setup = {});

inline constexpr const char* kQwenFilename = "Qwen3-4B-Q4_K_M.gguf";
inline constexpr const char* kQwenDefaultUrl =
    "https://huggingface.co/unsloth/Qwen3-4B-GGUF/resolve/main/Qwen3-4B-Q4_K_M.gguf";
}  // namespace kl::downloader
