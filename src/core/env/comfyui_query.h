#pragma once
// "Which ComfyUI does app.py use": the interpreter search and the question to app.py (a
// Python start) run once for calls that overlap; a call that comes while they run waits
// for that answer, unless app.py's saved ComfyUI folder changed since that run began.
// Nothing is kept: a call that overlaps none asks anew.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/env/folders.h"

namespace kl::env {

// The interpreter found without asking the user (the custom one first) and app.py's answer
// asked with it; neither when no interpreter is found.
struct ComfyUIFinding {
    std::optional<std::string> interpreter;
    std::optional<ComfyUIAnswer> answer;
};

class ComfyUIQuery {
  public:
    using Ask = std::function<ComfyUIFinding(const std::filesystem::path& root)>;
    // What app.py keeps as the user's ComfyUI folder, in any form that changes with it.
    using SavedFolder = std::function<std::string()>;
    ComfyUIQuery(Ask ask, SavedFolder saved_folder);

    ComfyUIFinding get(const std::filesystem::path& root);

  private:
    struct Run {
        std::filesystem::path root;
        std::string saved_folder;
        bool done = false, failed = false;  // failed: ended by an exception
        ComfyUIFinding finding;
    };
    Ask ask_;
    SavedFolder saved_folder_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::shared_ptr<Run> running_;
};

// The program's one query (the real search and app.py).
ComfyUIQuery& comfyui_query();
// app.py's saved ComfyUI folder as its state file holds it ("" when none).
std::string app_saved_comfyui_folder(const std::filesystem::path& state_file);

}  // namespace kl::env
