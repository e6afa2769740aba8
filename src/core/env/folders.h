#pragma once
// The script root (the folder holding app.py) and the ComfyUI folder app.py names.
// The script root is searched on every call; app.py's answer comes through comfyui_query().
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kl::env {

// The running executable's folder and its four nearest ancestors, then the current
// folder and its four nearest ancestors (each half stops early at the root; duplicates kept).
std::vector<std::filesystem::path> script_root_candidates(const std::optional<std::filesystem::path>& exe_dir,
                                                          const std::optional<std::filesystem::path>& cwd);
// The first candidate holding an entry named app.py (of any kind) that no other user can
// change (one that another user can is passed over with a log line); logs "Script root".
std::optional<std::filesystem::path> find_app_script_in(const std::vector<std::filesystem::path>& candidates);
std::optional<std::filesystem::path> find_app_script();

// Which ComfyUI app.py runs, or would start: app.py keeps the one search for it and the
// program asks it (`app.py --comfyui-folder`), so both always agree.
struct ComfyUIAnswer {
    std::optional<std::filesystem::path> folder;  // none found
    std::optional<std::filesystem::path> python;  // the interpreter app.py starts it with, when its own
    std::optional<std::filesystem::path> models;  // its models folder (a running one's --base-directory moves it)
};
// app.py's JSON answer; nullopt when it is no such answer.
std::optional<ComfyUIAnswer> parse_comfyui_answer(const std::string& text);
// Runs `interpreter <root>/app.py --comfyui-folder` in root (where the program starts
// app.py); nullopt when it cannot run or answers nothing usable.
std::optional<ComfyUIAnswer> ask_comfyui_folder(const std::filesystem::path& root, const std::string& interpreter);

// The models folder of app.py's ComfyUI; without an answer or a ComfyUI, <root>/ComfyUI/models
// (relative ComfyUI/models without a script root).
std::filesystem::path comfyui_models_dir();
std::filesystem::path comfyui_models_dir_for(const std::optional<std::filesystem::path>& root,
                                             const std::optional<ComfyUIAnswer>& answer = std::nullopt);
// Its text_encoders folder, created (failure ignored).
std::filesystem::path text_encoders_dir_for(const std::optional<std::filesystem::path>& root,
                                            const std::optional<ComfyUIAnswer>& answer = std::nullopt);
std::filesystem::path text_encoders_dir();
std::vector<std::filesystem::path> qwen_model_path();  // one entry

// Display text of a path: invalid UTF-8 replaced; a Windows verbatim prefix removed
// (\\?\UNC\ -> \\, \\?\ -> nothing); nothing made canonical.
std::string strip_verbatim_prefix(const std::filesystem::path& path);
std::string strip_verbatim_prefix(const std::string& text);

// Any entry at the path (file, folder, dangling link).
bool present(const std::filesystem::path& p);
// An entry at the path once links are followed: a dangling link, or a path the file
// system cannot report on (no access), does not count.
bool exists_following_links(const std::filesystem::path& p);

}  // namespace kl::env
