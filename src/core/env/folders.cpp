/*
 * Finds the folder that holds app.py, asks app.py which ComfyUI it uses, and derives the model
 * folders from the answer. The functions ending in _for, and the candidate search, work on values
 * passed in; their shorter counterparts gather those values first and then call them. No result is
 * stored here, so each such call searches for app.py again. Failures come back as an empty
 * optional or lead to a fallback path.
 */
#include "core/env/folders.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/env/python_finder.h"
#include "core/platform/files.h"
#include "core/platform/paths.h"
#include "core/platform/process.h"
#include "core/platform/text.h"
#include "core/util/log.h"

namespace fs = std::filesystem;

namespace kl::env {

// Looks at the entry itself, so a dangling link is present here, while exists_following_links()
// reports it as absent. An entry that cannot be examined counts as absent.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

bool exists_following_links(const fs::path& p) {
    std::error_code ec;
    auto t = fs::status(p, ec).type();
    return !ec && t != fs::file_type::not_found && t != fs::file_type::none;
}

// Up to five folders per start, going upwards, the executable's before the working directory's.
// "/opt/a/b" gives /opt/a/b, /opt/a, /opt and / and stops there. Folders reached from both starts
// are listed twice.
std::vector<fs::path> script_root_candidates(const std::optional<fs::path>& exe_dir,
                                             const std::optional<fs::path>& cwd) {
    std::vector<fs::path> out;
    for (const auto& start : {exe_dir, cwd}) {
        if (!start) continue;
        fs::path p = *start;
        for (int i = 0; i < 5; ++i) {
            out.push_back(p);
            // The root is its own parent and a bare relative name has none; without this test the
            // same or an empty path would be added again.
            if (!p.has_parent_path() || p.parent_path() == p) break;
            p = p.parent_path();
        }
    }
    return out;
}

// The first acceptable candidate wins, so the order of the list is the priority.
std::optional<fs::path> find_app_script_in(const std::vector<fs::path>& candidates) {
    for (const auto& c : candidates) {
        if (!present(c / "app.py")) continue;
        // app.py runs as us: another user's (one in /tmp, say) is passed over.
        if (!platform::only_we_can_change(c / "app.py")) {
            log::companion("app.py を" + refused_path_text(c / "app.py"));
            continue;
        }
        log::companion("Script root: " + strip_verbatim_prefix(c));
        return c;
    }
    return std::nullopt;
}

// A start folder that cannot be determined stays empty and is skipped; the other one is still
// searched.
std::optional<fs::path> find_app_script() {
    std::optional<fs::path> exe_dir, cwd;
    if (auto exe = platform::executable_path()) exe_dir = exe->parent_path();
    std::error_code ec;
    auto here = fs::current_path(ec);
    if (!ec) cwd = here;
    return find_app_script_in(script_root_candidates(exe_dir, cwd));
}

// Separates "no answer" from "no ComfyUI": {} or broken text gives nullopt, while {"comfyui_dir":
// null} gives an answer whose folder is empty.
std::optional<ComfyUIAnswer> parse_comfyui_answer(const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto path_of = [&](const char* key) -> std::optional<fs::path> {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
        return fs::path(it->get<std::string>());
    };
    if (!j.contains("comfyui_dir")) return std::nullopt;
    ComfyUIAnswer a{path_of("comfyui_dir"), path_of("python"), path_of("models_dir")};
    // The interpreter and models folder belong to the ComfyUI folder, so without it they are
    // dropped.
    if (!a.folder) {
        a.python.reset();
        a.models.reset();
    }
    return a;
}

std::optional<ComfyUIAnswer> ask_comfyui_folder(const fs::path& root, const std::string& interpreter) {
    platform::ProcessSpec spec;
    spec.program = interpreter;
    spec.args = {strip_verbatim_prefix(root / "app.py"), "--comfyui-folder"};
    spec.cwd = root.string();
    // It answers in well under a second; the limit only bounds a broken app.py.
    auto r = platform::run_capture(std::move(spec), std::chrono::seconds(10));
    if (!r) {
        log::companion("ComfyUI のフォルダーを app.py に問い合わせできません: " + r.error());
        return std::nullopt;
    }
    // Output is parsed only after a successful exit; a failed run and an unusable answer both end
    // as nullopt and share one log line.
    auto a = r->succeeded() ? parse_comfyui_answer(r->out) : std::nullopt;
    if (!a)
        log::companion("app.py が ComfyUI のフォルダーを答えませんでした (終了コード " + std::to_string(r->exit_code) +
                       "): " + platform::lossy_utf8(r->err));
    return a;
}

// The answer comes first, then the ComfyUI folder beside app.py, then a path relative to the
// working directory. An answer without a folder is treated like none.
fs::path comfyui_models_dir_for(const std::optional<fs::path>& root, const std::optional<ComfyUIAnswer>& answer) {
    if (answer && answer->folder) return answer->models ? *answer->models : *answer->folder / "models";
    if (root) return *root / "ComfyUI" / "models";
    return fs::path("ComfyUI") / "models";
}

namespace {
// Without a script folder there is no app.py to ask, so the question is skipped.
std::optional<ComfyUIAnswer> current_answer(const std::optional<fs::path>& root) {
    if (!root) return std::nullopt;
    return current_comfyui(*root);
}
}  // namespace

fs::path comfyui_models_dir() {
    auto root = find_app_script();
    return comfyui_models_dir_for(root, current_answer(root));
}

// Creates the folder as a side effect. An error is ignored and the path returned all the same, so
// the caller cannot take its existence for granted.
fs::path text_encoders_dir_for(const std::optional<fs::path>& root, const std::optional<ComfyUIAnswer>& answer) {
    fs::path d = comfyui_models_dir_for(root, answer) / "text_encoders";
    std::error_code ec;
    fs::create_directories(d, ec);
    return d;
}

fs::path text_encoders_dir() {
    auto root = find_app_script();
    return text_encoders_dir_for(root, current_answer(root));
}

std::vector<fs::path> qwen_model_path() { return {text_encoders_dir() / "Qwen3-4B-Q4_K_M.gguf"}; }

std::string strip_verbatim_prefix(const std::string& text) {
    std::string t = platform::lossy_utf8(text);
    // The UNC form is tested first because it also starts with the shorter prefix:
    // \\?\UNC\srv\share must become \\srv\share, not UNC\srv\share. A drive path such as \\?\C:\a
    // becomes C:\a.
    if (t.size() >= 8 && t.compare(0, 8, "\\\\?\\UNC\\") == 0) return "\\\\" + t.substr(8);
    if (t.compare(0, 4, "\\\\?\\") == 0) return t.substr(4);
    return t;
}

std::string strip_verbatim_prefix(const fs::path& path) { return strip_verbatim_prefix(path.string()); }

}  // namespace kl::env
