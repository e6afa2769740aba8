#pragma once
// The script root (the folder holding app.py) and the ComfyUI folders derived from it.
// Nothing is cached: every call searches anew.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kl::env {

// The running executable's folder and its four nearest ancestors, then the current
// folder and its four nearest ancestors (each half stops early at the root; duplicates kept).
std::vector<std::filesystem::path> script_root_candidates(const std::optional<std::filesystem::path>& exe_dir,
                                                          const std::optional<std::filesystem::path>& cwd);
// The first candidate holding an entry named app.py (of any kind); logs "Script root".
std::optional<std::filesystem::path> find_app_script_in(const std::vector<std::filesystem::path>& candidates);
std::optional<std::filesystem::path> find_app_script();

std::filesystem::path comfyui_models_dir();  // <root>/ComfyUI/models, or relative ComfyUI/models
// The same for a given (or no) script root.
std::filesystem::path comfyui_models_dir_for(const std::optional<std::filesystem::path>& root);
std::filesystem::path text_encoders_dir_for(const std::optional<std::filesystem::path>& root);
std::filesystem::path text_encoders_dir();             // models/text_encoders, created (failure ignored)
std::vector<std::filesystem::path> qwen_model_path();  // one entry

// Where the user's ComfyUI may be, in the order app.py looks (the folder of a running
// ComfyUI process, app.py's second place, is not a fixed path and is left to the callers):
// the folder set through app.py's /api/set_comfyui_path, ComfyUI beside the script root,
// ComfyUI in the current folder, ~/ComfyUI, ~/comfy/ComfyUI (the command-line installer's).
struct ComfyPlaces {
    std::optional<std::filesystem::path> saved;  // app.py's chosen folder, when set
    std::optional<std::filesystem::path> root;   // the script root
    std::optional<std::filesystem::path> cwd;
    std::optional<std::filesystem::path> home;  // the profile folder
};
std::vector<std::filesystem::path> comfyui_search_folders(const ComfyPlaces& places);
// The same places as they are now (saved folder read from app.py's state file).
ComfyPlaces current_comfy_places(const std::optional<std::filesystem::path>& root);
// The folder app.py was told to use (app_server_state.json, key comfyui_dir), when set.
std::optional<std::filesystem::path> saved_comfyui_dir(const std::filesystem::path& settings_folder);
// A folder that holds ComfyUI (main.py and the comfy package) and does not lie inside
// the input, output, temp or user folder of a ComfyUI above it (the rule app.py keeps).
bool usable_comfyui_folder(const std::filesystem::path& folder);
// The first of the folders that is a usable ComfyUI.
std::optional<std::filesystem::path> first_comfyui_folder(const std::vector<std::filesystem::path>& folders);

// Display text of a path: invalid UTF-8 replaced; a Windows verbatim prefix removed
// (\\?\UNC\ -> \\, \\?\ -> nothing); nothing made canonical.
std::string strip_verbatim_prefix(const std::filesystem::path& path);
std::string strip_verbatim_prefix(const std::string& text);

// Any entry at the path (file, folder, dangling link).
bool present(const std::filesystem::path& p);
// The file system reports on the path, links followed (a dangling link does not count).
bool reportable(const std::filesystem::path& p);

}  // namespace kl::env
