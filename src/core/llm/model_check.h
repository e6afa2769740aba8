#pragma once
// Whether the language-model file is in place, for the page's start-up download.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kl::llm {

inline constexpr const char* kModelFileName = "Qwen3-4B-Q4_K_M.gguf";

// A model file counts only when bigger than this (a stub or a broken download is not a model).
inline constexpr std::uintmax_t kModelMinBytes = 1048576;

// True as soon as one candidate exists with a size above 1 MiB; a size that cannot be
// read counts as absent. Changes nothing.
bool model_file_present(const std::vector<std::filesystem::path>& candidates);

struct ModelFileStatus {
    bool exists = false;
    std::optional<std::string> path;  // display form of the file that counts
    std::string target_folder;        // display form of the folder it belongs in
    std::string filename = kModelFileName;
};

// The candidates tested in order by the 1 MiB rule; when one counts, the leftovers of
// its download in `target_folder` are removed.
ModelFileStatus check_model_file(const std::vector<std::filesystem::path>& candidates,
                                 const std::filesystem::path& target_folder);
// The page's record: exists, path, target_folder, filename, in this order.
nlohmann::ordered_json to_json(const ModelFileStatus& s);
// The same over the real candidates and text encoder folder (which is created when missing).
ModelFileStatus check_qwen_model();

}  // namespace kl::llm
