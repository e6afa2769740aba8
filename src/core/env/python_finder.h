#pragma once
// Choosing the Python interpreter for app.py and the custom-node installer.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/env/comfyui_query.h"
#include "core/env/folders.h"
#include "core/platform/sysinfo.h"

namespace kl::env {

// What the search asks of the system; the defaults are the real ones, tests replace them.
struct PythonSearchHooks {
    std::function<bool(const std::filesystem::path&)> present;
    // Output of the PATH query (the counterpart of "where.exe python"): one path a line;
    // nothing when the query failed or found nothing.
    std::function<std::optional<std::string>()> where_python;
    std::function<std::optional<std::string>()> scan;  // find_comfy_processes
    std::function<bool()> ask_user;                    // the first-run dialog; true for OK
    std::function<void(std::chrono::milliseconds)> sleep;
    // Which ComfyUI app.py runs, asked with a found interpreter (ask_comfyui_folder).
    std::function<std::optional<ComfyUIAnswer>(const std::filesystem::path&, const std::string&)> ask_comfyui;
    // Whether no other user can change the path (only_we_can_change): an interpreter or a
    // ComfyUI folder that fails it is never used, and the search goes on.
    std::function<bool(const std::filesystem::path&)> trusted;
};
PythonSearchHooks default_python_hooks();

// Interpreter text: a found interpreter in display form, else the fallback command name.
std::string find_python(const std::filesystem::path& script_root);
std::string find_python_with(const std::filesystem::path& script_root, const PythonSearchHooks& hooks);
// The interpreter the search finds without the first-run dialog (the custom one first) and
// app.py's answer asked with it. Asks every time; the program's calls go through comfyui_query().
ComfyUIFinding find_comfyui_with(const std::filesystem::path& script_root, const PythonSearchHooks& hooks);
// app.py's answer to which ComfyUI it runs (comfyui_query()); nullopt when no interpreter
// is found or app.py fails.
std::optional<ComfyUIAnswer> current_comfyui(const std::filesystem::path& script_root);

// The candidates of the steps that only test paths, in search order (step number 2, 4, 5
// or 6 with each path). Step 2 holds the portable interpreter beside the script root and
// then an empty path, standing for a running ComfyUI's interpreter from the process scan.
// The interpreter of the ComfyUI that app.py names comes before all of them.
struct Candidate {
    int step;
    std::filesystem::path path;
};
std::vector<Candidate> python_candidates(const std::filesystem::path& script_root);

// First usable line of the PATH query output: trimmed, non-empty, present, without "WindowsApps".
std::optional<std::string> pick_where_line(const std::string& output,
                                           const std::function<bool(const std::filesystem::path&)>& present);

// The running ComfyUI's interpreter from a process list (main.py/comfy filter). Only
// absolute paths are accepted.
std::optional<std::string> pick_comfy_interpreter(const std::vector<platform::ProcessRecord>& records,
                                                  const std::function<bool(const std::filesystem::path&)>& present);
std::optional<std::string> find_comfy_processes();
// The Windows process query's JSON reply as records: an object is one record, an array
// its elements, anything else (or bad JSON) none; a missing or non-text field is "".
std::vector<platform::ProcessRecord> parse_process_records_json(const std::string& text);

// The log text of an interpreter or folder left alone because another user can change it.
std::string refused_path_text(const std::filesystem::path& path);

// The first-run dialog's caption and text.
extern const char* const kFirstRunTitle;
extern const char* const kFirstRunText;

}  // namespace kl::env
