/*
 * Loads the default and user layers of the model catalogue from disk, merges them, and replaces or
 * deletes the user layer. get_models_config first tries to put a missing default file in place,
 * then reads both layers through read_layer and returns them unmerged beside the two merged maps.
 * Nothing is cached, so each call reads the files anew.
 */
#include "core/downloader/catalogue.h"

#include "core/platform/file_io.h"
#include "core/platform/files.h"
#include "core/platform/paths.h"
#include "core/platform/text.h"
#include "core/settings/settings.h"

namespace kl::downloader {
namespace fs = std::filesystem;
using json = nlohmann::json;

CatalogueFolders program_catalogue_folders() {
    CatalogueFolders f;
    f.settings = settings::settings_dir();
    f.resource_dir = platform::resource_dir();
    if (auto exe = platform::executable_path()) f.exe_dir = exe->parent_path();
    return f;
}

json merge_models(const json& d, const json& u) {
    json out = json::object();
    if (d.is_object() && d.contains("models")) out = d["models"];
    // A default "models" that is not an object is returned as it stands, because erasing and
    // setting by key need an object.
    if (!out.is_object() || !u.is_object() || !u.contains("models") || !u["models"].is_object()) return out;
    for (const auto& [key, value] : u["models"].items()) {
        // Defaults {a:1, b:2} with user entries {a:null, c:3} give {b:2, c:3}; withdrawing a key
        // that is not there changes nothing.
        if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) out.erase(key);
        else out[key] = value;
    }
    return out;
}

json merge_folder_map(const json& d, const json& u) {
    json out = json::object();
    if (d.is_object() && d.contains("folder_map")) out = d["folder_map"];
    if (!out.is_object() || !u.is_object() || !u.contains("folder_map") || !u["folder_map"].is_object()) return out;
    // Unlike in merge_models, null and "" are stored as values here, so a user entry can replace a
    // default but not remove it.
    for (const auto& [key, value] : u["folder_map"].items()) out[key] = value;
    return out;
}

namespace {
bool exists_quietly(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

// False when the source is absent or unreadable or the write fails, which lets the caller try
// another source.
bool copy_quietly(const fs::path& from, const fs::path& to) {
    if (!exists_quietly(from)) return false;
    auto text = platform::read_whole_file(from);
    return text && platform::write_file_atomically(to, *text);
}

// An absent layer or one that is not JSON counts as an empty object; an unreadable one is an error.
Result<json> read_layer(const fs::path& p) {
    if (!exists_quietly(p)) return json::object();
    auto text = platform::read_whole_file(p);
    if (!text) return make_error(text.error());
    // Checked before parsing, so that bad UTF-8 is reported instead of turning into the empty
    // object that broken JSON gives.
    if (platform::lossy_utf8(*text) != *text) return make_error("stream did not contain valid UTF-8");
    json v = json::parse(*text, nullptr, false);
    if (v.is_discarded()) return json::object();
    return v;
}
}  // namespace

Result<nlohmann::ordered_json> get_models_config(const CatalogueFolders& f) {
    const fs::path d = f.settings / "models.default.json";
    const fs::path u = f.settings / "models.json";
    // Only an absent default file is copied in; an existing one is left alone. The executable's
    // folder is tried when the resource folder gives no copy, and if both fail read_layer supplies
    // an empty object.
    if (!exists_quietly(d)) {
        std::error_code ec;
        fs::create_directories(f.settings, ec);
        bool copied = f.resource_dir && copy_quietly(*f.resource_dir / "resources" / "models.default.json", d);
        if (!copied && f.exe_dir) copy_quietly(*f.exe_dir / "resources" / "models.default.json", d);
    }
    auto dl = read_layer(d);
    if (!dl) return make_error(dl.error());
    auto ul = read_layer(u);
    if (!ul) return make_error(ul.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["default_data"] = *dl;
    out["user_data"] = *ul;
    out["effective_models"] = merge_models(*dl, *ul);
    out["effective_folder_map"] = merge_folder_map(*dl, *ul);
    return out;
}

Status save_user_models_config(const fs::path& settings_dir, const json& user_config) {
    std::error_code ec;
    fs::create_directories(settings_dir, ec);
    // The replace handler writes U+FFFD for invalid UTF-8, where dump would otherwise throw.
    std::string text = user_config.dump(2, ' ', false, json::error_handler_t::replace);
    return platform::write_file_atomically(settings_dir / "models.json", text);
}

void reset_user_models_config(const fs::path& settings_dir) {
    std::error_code ec;
    fs::remove(settings_dir / "models.json", ec);
}

}  // namespace kl::downloader
