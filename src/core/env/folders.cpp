#include "core/env/folders.h"

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/platform/paths.h"
#include "core/platform/text.h"
#include "core/settings/settings.h"
#include "core/util/log.h"

namespace fs = std::filesystem;

namespace kl::env {

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

bool reportable(const fs::path& p) {
    std::error_code ec;
    auto t = fs::status(p, ec).type();
    return !ec && t != fs::file_type::not_found && t != fs::file_type::none;
}

std::vector<fs::path> script_root_candidates(const std::optional<fs::path>& exe_dir,
                                             const std::optional<fs::path>& cwd) {
    std::vector<fs::path> out;
    for (const auto& start : {exe_dir, cwd}) {
        if (!start) continue;
        fs::path p = *start;
        for (int i = 0; i < 5; ++i) {
            out.push_back(p);
            if (!p.has_parent_path() || p.parent_path() == p) break;
            p = p.parent_path();
        }
    }
    return out;
}

std::optional<fs::path> find_app_script_in(const std::vector<fs::path>& candidates) {
    for (const auto& c : candidates) {
        if (present(c / "app.py")) {
            log::starter("Script root: " + strip_verbatim_prefix(c));
            return c;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> find_app_script() {
    std::optional<fs::path> exe_dir, cwd;
    if (auto exe = platform::executable_path()) exe_dir = exe->parent_path();
    std::error_code ec;
    auto here = fs::current_path(ec);
    if (!ec) cwd = here;
    return find_app_script_in(script_root_candidates(exe_dir, cwd));
}

fs::path comfyui_models_dir_for(const std::optional<fs::path>& root) {
    if (root) return *root / "ComfyUI" / "models";
    return fs::path("ComfyUI") / "models";
}

fs::path comfyui_models_dir() { return comfyui_models_dir_for(find_app_script()); }

fs::path text_encoders_dir_for(const std::optional<fs::path>& root) {
    fs::path d = comfyui_models_dir_for(root) / "text_encoders";
    std::error_code ec;
    fs::create_directories(d, ec);
    return d;
}

fs::path text_encoders_dir() { return text_encoders_dir_for(find_app_script()); }

std::vector<fs::path> qwen_model_path() { return {text_encoders_dir() / "Qwen3-4B-Q4_K_M.gguf"}; }

std::vector<fs::path> comfyui_search_folders(const ComfyPlaces& places) {
    std::vector<fs::path> out;
    if (places.saved) out.push_back(*places.saved);
    if (places.root) out.push_back(*places.root / "ComfyUI");
    if (places.cwd) out.push_back(*places.cwd / "ComfyUI");
    if (places.home) {
        out.push_back(*places.home / "ComfyUI");
        out.push_back(*places.home / "comfy" / "ComfyUI");
    }
    return out;
}

std::optional<fs::path> saved_comfyui_dir(const fs::path& settings_folder) {
    std::ifstream f(settings_folder / "app_server_state.json", std::ios::binary);
    if (!f) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(f)), {});
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto it = j.find("comfyui_dir");
    if (it == j.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return fs::path(it->get<std::string>());
}

ComfyPlaces current_comfy_places(const std::optional<fs::path>& root) {
    ComfyPlaces p;
    // A saved folder that fails app.py's rule (one planted in ComfyUI's input folder, say)
    // never lends us its interpreter or its requirements.
    if (auto saved = saved_comfyui_dir(settings::settings_dir()); saved && usable_comfyui_folder(*saved))
        p.saved = saved;
    p.root = root;
    std::error_code ec;
    auto here = fs::current_path(ec);
    if (!ec) p.cwd = here;
    p.home = settings::profile_dir();
    return p;
}

namespace {
bool holds_comfyui(const fs::path& f) {
    std::error_code ec;
    return fs::is_regular_file(f / "main.py", ec) && fs::is_directory(f / "comfy", ec);
}

// Inside the input, output, temp or user folder of a ComfyUI above it: files there come
// from outside (uploads, results), so nothing there is ever run as ComfyUI.
bool inside_comfyui_data(const fs::path& f) {
    std::error_code ec;
    fs::path child = fs::weakly_canonical(f, ec);
    if (ec) child = f.lexically_normal();
    for (fs::path parent = child.parent_path(); parent != child; child = parent, parent = parent.parent_path()) {
        std::string name = child.filename().string();
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if ((name == "input" || name == "output" || name == "temp" || name == "user") && holds_comfyui(parent))
            return true;
    }
    return false;
}
}  // namespace

bool usable_comfyui_folder(const fs::path& f) { return holds_comfyui(f) && !inside_comfyui_data(f); }

std::optional<fs::path> first_comfyui_folder(const std::vector<fs::path>& folders) {
    for (const auto& f : folders)
        if (usable_comfyui_folder(f)) return f;
    return std::nullopt;
}

std::string strip_verbatim_prefix(const std::string& text) {
    std::string t = platform::lossy_utf8(text);
    if (t.size() >= 8 && t.compare(0, 8, "\\\\?\\UNC\\") == 0) return "\\\\" + t.substr(8);
    if (t.compare(0, 4, "\\\\?\\") == 0) return t.substr(4);
    return t;
}

std::string strip_verbatim_prefix(const fs::path& path) { return strip_verbatim_prefix(path.string()); }

}  // namespace kl::env
