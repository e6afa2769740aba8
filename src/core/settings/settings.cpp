/*
 * Keeps the user's settings as one JSON object in config.json under the profile folder. Reads load
 * the file anew on each call, take no lock and fall back to a default when the file, the key or
 * the type does not fit. Changes run under WriteLock: write() reads the current object, merges the
 * new members and replaces the file, so settings it was not given survive. prepare_at_start()
 * tightens access and clears leftover temporary files.
 */
#include "core/settings/settings.h"

#include <cstdlib>
#include <mutex>

#include "core/platform/file_lock.h"
#include "core/platform/files.h"
#include "core/util/log.h"

namespace kl::settings {
namespace fs = std::filesystem;

namespace {
std::mutex g_write_mutex;
// Held for every change of config.json: the process-wide mutex orders our threads, the
// lock file orders other instances of the program.
struct WriteLock {
    // Members are built in this order, so a thread holds the mutex before it tries the lock file,
    // and the file is released first. The mutex is not recursive: calling write(), remove_config()
    // or remove_leftovers() while holding a WriteLock would deadlock.
    std::unique_lock<std::mutex> threads{g_write_mutex};
    // Acquiring can fail without an exception, so each user must test this before touching the
    // file.
    Result<platform::FileLock> processes = platform::FileLock::acquire(settings_dir() / "config.json.lock");
};

// config.json.bad, or config.json.bad.N when that is taken: an earlier copy is never replaced.
fs::path free_aside_name(const fs::path& path) {
    fs::path aside = path;
    aside += ".bad";
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link counts as a taken name. The
    // names tried are .bad, .bad.1, .bad.2 and so on.
    for (int n = 1; fs::exists(fs::symlink_status(aside, ec)); ++n) {
        // Rebuilt from the original path, or the suffixes would pile up as .bad.bad.1.
        aside = path;
        aside += ".bad." + std::to_string(n);
    }
    return aside;
}
}  // namespace

fs::path profile_dir() {
    for (const char* var : {"USERPROFILE", "HOME"}) {
        const char* v = std::getenv(var);
        // A variable that is set but empty counts as unset; with neither usable, the current
        // directory serves as the profile.
        if (v && *v) return fs::path(v);
    }
    return fs::path(".");
}

// Asking for the path also creates the folder, so the lock file and config.json have a place to
// go. Errors are not reported here; they show when a file in it is used. The permissions are set
// only when this call made the folder.
fs::path settings_dir() {
    fs::path dir = profile_dir() / ".kq7-studio";
    std::error_code ec;
    // Prompts, logs and keys live here: a new folder is the user's alone.
    if (fs::create_directories(dir, ec)) fs::permissions(dir, fs::perms::owner_all, ec);
    return dir;
}

fs::path config_path() { return settings_dir() / "config.json"; }

// Refuses a leading byte order mark explicitly, because the JSON parser would skip it. Lists and
// bare values are refused too, since the callers look up members by name.
std::optional<json> parse_file_text(const std::string& text) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return std::nullopt;
    json v = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    return v;
}

std::optional<json> read_object() {
    auto text = platform::read_file_if_present(config_path());
    // The outer optional is empty when reading failed, the inner one when there is no file.
    // Readers treat both alike; write() must tell them apart.
    if (!text || !*text) return std::nullopt;
    return parse_file_text(**text);
}

namespace {
// The current name wins over the aliases, which are tried in order. The first one present decides
// even if its type is wrong: with "use_llm": "yes" and "useLLM": false, read_bool returns the
// fallback. The pointer refers into obj and is valid only as long as obj is.
const json* deciding_value(const json& obj, const std::string& key, const std::vector<std::string>& aliases) {
    if (auto it = obj.find(key); it != obj.end()) return &*it;
    for (const auto& a : aliases)
        if (auto it = obj.find(a); it != obj.end()) return &*it;
    return nullptr;
}
}  // namespace

bool read_bool(const std::string& key, const std::vector<std::string>& aliases, bool fallback) {
    auto obj = read_object();
    if (!obj) return fallback;
    const json* v = deciding_value(*obj, key, aliases);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::string read_string(const std::string& key, const std::vector<std::string>& aliases, const std::string& fallback) {
    auto obj = read_object();
    if (!obj) return fallback;
    const json* v = deciding_value(*obj, key, aliases);
    return v && v->is_string() ? v->get<std::string>() : fallback;
}

// Each row holds the current name, the older or alternative names and the fallback. The fallback's
// JSON type must match the reader used for that setting, because the one-argument readers convert
// it with get<>, which throws on a mismatch.
const std::vector<Key>& keys() {
    static const std::vector<Key> table = {
        {"use_llm", {"useLLM", "llm_support"}, true},
        {"auto_translate_prompt", {}, true},
        {"show_prompt_assistant", {"prompt_assistant_visible", "assistant_panel_visible"}, true},
        {"llm_translate_prompt", {}, kDefaultTranslatePrompt},
        {"llm_enhance_prompt", {}, kDefaultEnhancePrompt},
        {"api_format", {}, kDefaultApiFormat},
    };
    return table;
}

const Key& key(const std::string& name) {
    for (const auto& k : keys())
        if (k.name == name) return k;
    // An unknown name throws instead of giving a default, so a name must be in the table before
    // the one-argument readers can use it.
    throw std::out_of_range("no setting named " + name);
}

bool read_bool(const std::string& name) {
    const Key& k = key(name);
    return read_bool(k.name, k.aliases, k.fallback.get<bool>());
}

std::string read_string(const std::string& name) {
    const Key& k = key(name);
    return read_string(k.name, k.aliases, k.fallback.get<std::string>());
}

std::string to_file_text(const json& object) {
    return object.dump(2, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

// The lock spans the read, the merge and the replacement; taken for the last step alone, two
// writers could start from the same old object and one change would be lost.
Status write(const std::vector<std::pair<std::string, json>>& members) {
    WriteLock lock;
    if (!lock.processes) {
        log::settings("config.json could not be locked (" + lock.processes.error() + "); the change was not saved.");
        return make_error("設定ファイルに書き込めませんでした: " + lock.processes.error());
    }
    fs::path path = config_path();
    json obj = json::object();
    auto text = platform::read_file_if_present(path);
    if (!text) {
        // Replacing a file we could not read would throw away every other setting.
        log::settings("config.json exists but could not be read; the change was not saved.");
        return make_error("設定ファイルに書き込めませんでした: 読み込めない設定ファイルは上書きしません: " +
                          path.string());
    }
    // No file at all is the normal first save: obj stays empty and receives just the given
    // members.
    if (*text) {
        if (auto parsed = parse_file_text(**text)) {
            obj = std::move(*parsed);
        } else {
            std::error_code ec;
            // The unusable file is moved away before the write below, which would otherwise
            // replace it and lose its content.
            fs::path aside = free_aside_name(path);
            fs::rename(path, aside, ec);
            if (ec) {
                log::settings(
                    "config.json was not a JSON object and could not be kept aside; the change was not "
                    "saved.");
                return make_error("設定ファイルに書き込めませんでした: 読み込めない設定ファイルを退避できません: " +
                                  path.string());
            }
            log::settings("config.json was not a JSON object; kept aside as " + aside.filename().string() + ".");
        }
    }
    // Alias members already in the file stay, but they no longer count once the current name is
    // present. If a name occurs twice in members, the later value wins.
    for (const auto& [k, v] : members) obj[k] = v;
    if (!platform::write_file_atomically(path, to_file_text(obj))) {
        log::settings("config.json could not be written.");
        return make_error("設定ファイルに書き込めませんでした: " + path.string());
    }
    return {};
}

Status save_llm_enabled(bool enabled) { return write({{"use_llm", enabled}}); }

Status remove_config() {
    WriteLock lock;
    if (!lock.processes) {
        log::settings("config.json could not be locked (" + lock.processes.error() + "); it was not removed.");
        return make_error("config.json could not be locked (" + lock.processes.error() + ")");
    }
    std::error_code ec;
    fs::path p = config_path();
    // A missing file is success, since the wanted state is reached. The link itself is examined,
    // so a dangling one is still found and removed.
    if (!fs::exists(fs::symlink_status(p, ec))) return {};
    fs::remove(p, ec);
    if (ec) {
        log::settings("config.json could not be removed: " + ec.message());
        return make_error("config.json could not be removed: " + ec.message());
    }
    return {};
}

void prepare_at_start() {
    // A folder or files left readable by others from before are tightened once, here.
    platform::make_private(settings_dir());
    remove_leftovers();
}

void remove_leftovers() {
    WriteLock lock;
    // Clean-up is optional: without the lock a matching file might belong to a writer at work, so
    // nothing is deleted.
    if (!lock.processes) return;
    // Every writer holds the lock while its temporary file exists: any seen now is left over.
    std::error_code ec;
    const std::string prefix = std::string("config.json") + platform::kAtomicWriteMarker;
    for (const auto& entry : fs::directory_iterator(settings_dir(), ec)) {
        if (entry.path().filename().string().starts_with(prefix)) {
            // A separate code keeps a failed removal from disturbing the loop; that file is left
            // and the next one is tried.
            std::error_code rm;
            fs::remove(entry.path(), rm);
        }
    }
}

// The reproduction-code format until the user picks one: what the system has at hand
// (the page's default says the same).
#ifdef _WIN32
const char* const kDefaultApiFormat = "powershell";
#else
const char* const kDefaultApiFormat = "curl";
#endif

// Fallback for llm_translate_prompt in keys(); a string saved under that name in config.json takes
// its place, even an empty one.
const char* const kDefaultTranslatePrompt =
    "You are a specialized Japanese to English translator for AI image generation prompts. Translate the user's "
    "Japanese prompt into a clear, descriptive English prompt suitable for image generation models. If the input "
    "contains existing tags (such as <Picture 1>), preserve them exactly as they are. DO NOT invent or add any new "
    "tags (such as <Picture 1>, <Picture 2>) if they are NOT in the input text. If the text contains placeholders "
    "or quoted Japanese text, preserve placeholders and quoted Japanese exactly as they are. Output ONLY the "
    "translated English prompt string with no explanations or added tags.";

// Fallback for llm_enhance_prompt. The adjacent literals join without a separator, so a line that
// runs on needs its trailing space and a real line break needs its \n.
const char* const kDefaultEnhancePrompt =
    "You are an expert Prompt Engineer for AI image generation (e.g. FLUX, Stable Diffusion).\n"
    "Your task is to take the user's input prompt and rewrite it into a highly detailed, rich, and visually "
    "stunning English prompt.\n"
    "\n"
    "Guidelines for enhancement:\n"
    "1. Preserve the core subject and intent of the original user prompt.\n"
    "2. Add rich visual details: subject features, clothing, expression, dynamic pose.\n"
    "3. Add lighting & atmosphere: cinematic lighting, rim light, ambient warmth, golden hour, soft volumetric "
    "light, etc.\n"
    "4. Add environment & background: detailed background elements, depth of field, subtle textures.\n"
    "5. Add camera & style keywords: photorealistic, 8k resolution, masterpiece, smooth composition, shallow depth "
    "of field.\n"
    "6. Output format: Output ONLY the enhanced English prompt. Do not include introductory text, conversation, or "
    "quotation marks.";

}  // namespace kl::settings
