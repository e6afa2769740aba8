#include "core/env/comfyui_query.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/env/python_finder.h"
#include "core/settings/settings.h"

namespace fs = std::filesystem;

namespace kl::env {

ComfyUIQuery::ComfyUIQuery(Ask ask, SavedFolder saved_folder)
    : ask_(std::move(ask)), saved_folder_(std::move(saved_folder)) {}

ComfyUIFinding ComfyUIQuery::get(const fs::path& root) {
    auto mine = std::make_shared<Run>();
    {
        std::unique_lock l(mu_);
        for (;;) {
            // Read under the lock: a call either joins the run it sees or begins its own.
            const std::string saved = saved_folder_();
            // A run that began before the saved folder changed may answer the old one.
            if (running_ && running_->root == root && running_->saved_folder == saved) {
                auto run = running_;
                cv_.wait(l, [&] { return run->done; });
                if (!run->failed) return run->finding;
                continue;  // it answered nothing: ask again
            }
            mine->root = root;
            mine->saved_folder = saved;
            running_ = mine;
            break;
        }
    }
    auto finish = [&](ComfyUIFinding finding, bool failed) {
        std::lock_guard l(mu_);
        mine->finding = std::move(finding);
        mine->failed = failed;
        mine->done = true;
        if (running_ == mine) running_.reset();
        cv_.notify_all();
    };
    try {
        ComfyUIFinding finding = ask_(root);
        finish(finding, false);
        return finding;
    } catch (...) {
        finish({}, true);
        throw;
    }
}

std::string app_saved_comfyui_folder(const fs::path& state_file) {
    std::ifstream f(state_file, std::ios::binary);
    if (!f) return "";
    std::string text((std::istreambuf_iterator<char>(f)), {});
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("comfyui_dir")) return "";
    return j["comfyui_dir"].dump();
}

ComfyUIQuery& comfyui_query() {
    // Never destroyed: a detached start-up thread may still ask after main returned.
    static ComfyUIQuery& query = *new ComfyUIQuery(
        [](const fs::path& root) { return find_comfyui_with(root, default_python_hooks()); },
        [] { return app_saved_comfyui_folder(settings::profile_dir() / ".kq7-studio" / "app_server_state.json"); });
    return query;
}

}  // namespace kl::env
