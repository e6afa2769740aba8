#pragma once
// "Which ComfyUI does app.py use": the interpreter search and the question to app.py (a
// Python start) run once for calls that overlap; a call that comes while they run waits
// for that answer. During the start-up the answer is also kept for the start-up's later
// calls (the language-model decision, the back-end starter's Python search, the page's first
// model check) while app.py's saved ComfyUI folder is unchanged: the only thing the program
// itself does that changes the answer. The start-up ends once the back-end starter and the
// page's model check have had their answer; after it every call that does not overlap asks anew.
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
    // The start-up's last askers, each done once it has had its answer; when both are,
    // nothing is kept any more.
    enum class Asker { backend_starter, page_model_check };
    void done(Asker who);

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
    std::shared_ptr<Run> kept_;
    bool starter_done_ = false, page_done_ = false;
    bool startup() const { return !(starter_done_ && page_done_); }
};

// The program's one query (the real search and app.py).
ComfyUIQuery& comfyui_query();
// app.py's saved ComfyUI folder as its state file holds it ("" when none).
std::string app_saved_comfyui_folder(const std::filesystem::path& state_file);

}  // namespace kl::env
