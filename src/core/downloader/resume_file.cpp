/*
 * Names the files a download keeps beside its target, and moves its resume record between memory
 * and disk as JSON. Saving turns the record into text first, writes that to a temporary sibling
 * and renames it into place, so the resume file's name holds either the old record or the complete
 * new one. Reading works on bytes the caller has loaded and turns each parse or form error into an
 * error result. The clean-up at the end is best effort and reports nothing. No state is kept
 * between calls and no lock is taken here.
 */
#include "core/downloader/resume_file.h"

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/platform/file_io.h"

namespace kl::downloader {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The suffix is appended, not swapped for the extension: "a.gguf" becomes "a.gguf.downloading", so
// files that differ only in extension keep separate temporary files.
fs::path temp_file_path(const fs::path& folder, const std::string& filename) {
    return folder / (filename + ".downloading");
}
fs::path resume_file_path(const fs::path& folder, const std::string& filename) {
    return folder / (filename + ".download.meta");
}

fs::path download_lock_path(const fs::path& folder, const std::string& filename) {
    return folder / (filename + ".download.lock");
}

Result<std::string> serialize_download_metadata(const DownloadMetadata& record) {
    // An ordered_json object writes its members in insertion order, so the order of these
    // assignments is the order in the file.
    ojson j;
    j["url"] = record.url;
    j["total_size"] = record.total_size;
    j["concurrency"] = record.concurrency;
    j["parts"] = ojson::array();
    for (const auto& p : record.parts) {
        ojson o;
        o["index"] = p.index;
        o["start"] = p.start;
        o["current"] = p.current;
        o["end"] = p.end;
        o["completed"] = p.completed;
        j["parts"].push_back(std::move(o));
    }
    // An empty validator is left out, and the reader leaves a missing one empty, so the record
    // compares equal after a round trip.
    if (!record.validator.empty()) j["validator"] = record.validator;
    try {
        return j.dump(2);
    } catch (const std::exception& e) {  // text that is not UTF-8
        return make_error(e.what());
    }
}

namespace {
// Rejects objects that name a member twice (the parser itself keeps the last one).
struct DuplicateGuard {
    // One set of names per object still open, the innermost last. Each part gets its own set, so
    // "index" may appear in every part but only once within one.
    std::vector<std::set<std::string>> keys;
    bool duplicate = false;
    bool operator()(int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (ev == E::object_start) keys.emplace_back();
        else if (ev == E::object_end && !keys.empty()) keys.pop_back();
        else if (ev == E::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
            duplicate = true;
        // Returning false would drop the value from the parsed result; duplicates are only noted
        // here and refused after the parse.
        return true;
    }
};

bool take_u64(const nlohmann::json& o, const char* key, std::uint64_t& out) {
    auto it = o.find(key);
    // A negative number, a fraction, 1.0 or a value too large for 64 bits is not stored as
    // unsigned by the parser, so all of them are refused. `out` is then left as it was.
    if (it == o.end() || !it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
    return true;
}
}  // namespace

Result<DownloadMetadata> read_download_metadata(std::string_view bytes) {
    DuplicateGuard guard;
    nlohmann::json j;
    try {
        // The parser copies its callback, so std::ref is needed for the duplicate flag to reach
        // this `guard` and not a copy.
        j = nlohmann::json::parse(bytes.begin(), bytes.end(), std::ref(guard));
    } catch (const std::exception& e) {
        return make_error(e.what());
    }
    if (guard.duplicate) return make_error("a member is given twice");
    if (!j.is_object()) return make_error("not an object");
    DownloadMetadata m;
    auto url = j.find("url");
    if (url == j.end() || !url->is_string()) return make_error("url missing or not a string");
    m.url = url->get<std::string>();
    if (!take_u64(j, "total_size", m.total_size)) return make_error("total_size missing or not an unsigned integer");
    if (!take_u64(j, "concurrency", m.concurrency)) return make_error("concurrency missing or not an unsigned integer");
    auto parts = j.find("parts");
    if (parts == j.end() || !parts->is_array()) return make_error("parts missing or not a list");
    // Only the form of a part is checked; how start, current, end and total_size relate to each
    // other is left to the caller.
    for (const auto& p : *parts) {
        if (!p.is_object()) return make_error("a part is not an object");
        DownloadPartMeta d;
        if (!take_u64(p, "index", d.index) || !take_u64(p, "start", d.start) || !take_u64(p, "current", d.current) ||
            !take_u64(p, "end", d.end))
            return make_error("a part position is missing or not an unsigned integer");
        auto c = p.find("completed");
        if (c == p.end() || !c->is_boolean()) return make_error("completed missing or not a boolean");
        d.completed = c->get<bool>();
        m.parts.push_back(d);
    }
    // Unlike the other members this one is optional: missing or of another type, it just stays
    // empty.
    if (auto v = j.find("validator"); v != j.end() && v->is_string()) m.validator = v->get<std::string>();
    return m;
}

Status save_download_metadata(const fs::path& path, const DownloadMetadata& record) {
    // Done before the disk is touched, so a record that cannot be written as JSON changes no file.
    auto text = serialize_download_metadata(record);
    if (!text) return make_error(text.error());
    fs::path tmp = path;
    // Only the last extension is replaced: "m.bin.download.meta" gives "m.bin.download.meta.tmp".
    // It lies in the same folder, as a rename cannot cross file systems.
    tmp.replace_extension(".meta.tmp");
    std::error_code ec;
    {
        // Made anew each time: a link someone put at the name is removed, never written through.
        if (!fs::is_directory(fs::symlink_status(tmp, ec))) fs::remove(tmp, ec);
        // `out` lives only in this block, so it is gone before the rename below.
        auto out = platform::WritableFile::create_new(tmp);
        if (!out) return make_error("cannot write " + tmp.string() + ": " + out.error());
        if (auto s = out->write_at(0, text->data(), text->size()); !s)
            return make_error("cannot write " + tmp.string() + ": " + s.error());
    }
    // A link at the resume file's name is replaced, not followed.
    fs::rename(tmp, path, ec);
    if (ec) return make_error(ec.message());
    return {};
}

void remove_download_temp_files(const fs::path& folder, const std::string& filename, std::chrono::milliseconds pause) {
    std::vector<std::string> names;
    for (int i = 0; i < 16; ++i) names.push_back(filename + ".part" + std::to_string(i));
    names.push_back(filename + ".combining");
    // The resume record goes before the data it describes: a run cut off between the two leaves
    // data without a record, not a record of missing data.
    names.push_back(filename + ".download.meta");
    names.push_back(filename + ".downloading");
    for (const auto& n : names) {
        fs::path p = folder / n;
        std::error_code ec;
        // The link itself is examined, so a dangling link still counts as present and gets
        // removed.
        if (!fs::exists(fs::symlink_status(p, ec))) continue;
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (fs::remove(p, ec) && !ec) break;
            // remove() gives false without an error when there was nothing to delete: the file
            // vanished meanwhile, which is as good as deleting it.
            if (!ec && !fs::exists(fs::symlink_status(p, ec))) break;
            // Ten failures at the default 150 ms cost 1.5 s for one name, so the 19 names can
            // block the caller for about 28.5 s.
            std::this_thread::sleep_for(pause);
        }
    }
}

}  // namespace kl::downloader
