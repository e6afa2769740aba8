#include "core/llm/model_check.h"

#include "core/downloader/resume_file.h"
#include "core/env/folders.h"
#include "core/platform/file_lock.h"

namespace kl::llm {
namespace fs = std::filesystem;

bool model_file_present(const std::vector<fs::path>& candidates) {
    for (const auto& p : candidates) {
        std::error_code ec;
        if (!fs::is_regular_file(p, ec)) continue;
        auto size = fs::file_size(p, ec);
        if (!ec && size > kModelMinBytes) return true;
    }
    return false;
}

ModelFileStatus check_model_file(const std::vector<fs::path>& candidates, const fs::path& target_folder) {
    ModelFileStatus s;
    s.target_folder = env::strip_verbatim_prefix(target_folder);
    for (const auto& c : candidates) {
        if (!model_file_present({c})) continue;
        // Never while another program instance downloads it: those files are its own. A
        // download makes its lock file first, so without one nobody downloads.
        const fs::path lock_path = downloader::download_lock_path(target_folder, kModelFileName);
        std::error_code lec;
        if (!fs::exists(lock_path, lec)) {
            downloader::remove_download_temp_files(target_folder, kModelFileName);
        } else if (auto lock = platform::FileLock::try_acquire(lock_path); lock && *lock) {
            downloader::remove_download_temp_files(target_folder, kModelFileName);
        }
        s.exists = true;
        s.path = env::strip_verbatim_prefix(c);
        break;
    }
    return s;
}

nlohmann::ordered_json to_json(const ModelFileStatus& s) {
    nlohmann::ordered_json j;
    j["exists"] = s.exists;
    j["path"] = s.path ? nlohmann::ordered_json(*s.path) : nlohmann::ordered_json(nullptr);
    j["target_folder"] = s.target_folder;
    j["filename"] = s.filename;
    return j;
}

ModelFileStatus check_qwen_model() {
    // One question to app.py for both (the check runs on the main thread).
    auto folder = env::text_encoders_dir();
    return check_model_file({folder / kModelFileName}, folder);
}

}  // namespace kl::llm
