#pragma once
#include <filesystem>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/util/result.h"

// The user's native settings: config.json in the per-user folder .kq7-studio.
// Every access goes to the disk. Read-change-write cycles are serialised by a
// process-wide lock and a lock file (config.json.lock) for other instances of the
// program, and land through a temporary file and a rename, so a crash or a second
// writer never leaves a half-written or lost file.
namespace kl::settings {

using json = nlohmann::json;

// USERPROFILE when set, else HOME, else "." (the same mapping for every reader of the profile folder).
std::filesystem::path profile_dir();
// <profile>/.kq7-studio, created (with parents) on every call; failures ignored.
std::filesystem::path settings_dir();
std::filesystem::path config_path();

// Steps shared by every reader: the file's object, or nullopt when it is missing,
// unreadable, not UTF-8, not JSON (a byte-order mark counts as not JSON) or not an object.
std::optional<json> read_object();

// The first name present decides alone; its value must have the expected type.
bool read_bool(const std::string& key, const std::vector<std::string>& aliases, bool fallback);
std::string read_string(const std::string& key, const std::vector<std::string>& aliases, const std::string& fallback);

// The switches and texts the program reads by name: each key once, with the older names
// it also answers to and the value it has when unset or of the wrong type.
struct Key {
    std::string name;
    std::vector<std::string> aliases;  // read after the name, in this order
    json fallback;
};
const std::vector<Key>& keys();
// The table's entry; throws std::out_of_range for a name not in it.
const Key& key(const std::string& name);
// read_bool / read_string with the table's aliases and fallback.
bool read_bool(const std::string& name);
std::string read_string(const std::string& name);

// Inserts or replaces the given members, keeping every other member. An error when the
// change could not be saved (the file unreadable, or not writable).
Status write(const std::vector<std::pair<std::string, json>>& members);
Status save_llm_enabled(bool enabled);
// Deletes config.json under the same lock; an error (also logged) when it existed and could not be removed.
Status remove_config();
// At start: removes temporary files that an interrupted write left beside config.json.
void remove_leftovers();
// At start: makes the settings folder and what is ours in it private to the user, then
// removes the leftovers.
void prepare_at_start();

// The written form: keys sorted by bytes, two blanks of indentation, no final line feed.
std::string to_file_text(const json& object);
// Parses file text by the reading rules; nullopt when it is not a JSON object.
std::optional<json> parse_file_text(const std::string& text);

extern const char* const kDefaultTranslatePrompt;
extern const char* const kDefaultApiFormat;
extern const char* const kDefaultEnhancePrompt;

}  // namespace kl::settings
