#pragma once
// The model catalogue: a delivered default layer (models.default.json) and the user's
// changes (models.json), both in the settings folder, and their merge.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/util/result.h"

namespace kl::downloader {

struct CatalogueFolders {
    std::filesystem::path settings;
    std::optional<std::filesystem::path> resource_dir;  // the application's resource folder
    std::optional<std::filesystem::path> exe_dir;       // the running executable's folder
};
// The folders of the running program.
CatalogueFolders program_catalogue_folders();

// Layers merged: a user entry of null or "" withdraws a default model; a user loader
// entry replaces the default's whole.
nlohmann::json merge_models(const nlohmann::json& default_layer, const nlohmann::json& user_layer);
nlohmann::json merge_folder_map(const nlohmann::json& default_layer, const nlohmann::json& user_layer);

// {default_data, user_data, effective_models, effective_folder_map}, in this order (the
// objects inside keep their keys sorted); copies the delivered default layer into the
// settings folder when it is missing there.
Result<nlohmann::ordered_json> get_models_config(const CatalogueFolders& folders);
// Replaces models.json with the value as indented JSON.
Status save_user_models_config(const std::filesystem::path& settings_dir, const nlohmann::json& user_config);
// Deletes models.json; never fails.
void reset_user_models_config(const std::filesystem::path& settings_dir);

}  // namespace kl::downloader
