/*
 * Turns captured query output into memory figures, adapter names, a load percentage and process
 * records. Each reader first checks ok, then passes the raw bytes through lossy_utf8() before
 * taking them apart, so later steps work on valid text. Malformed input yields an empty or zero
 * answer rather than an exception, and no state is kept between calls.
 */
#include "core/platform/powershell_output.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/platform/text.h"

namespace kl::platform::windows_form {

namespace {

// The whole text must be a number with a point as decimal mark, whatever the locale: "+12.5" gives
// 12.5, while "12.5 GB" and " 12.5" give 0. The plus is removed by hand because from_chars rejects
// it.
double parse_f64(const std::string& s) {
    std::string_view v = s;
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    double out = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return 0;
    return out;
}

std::uint64_t parse_count(const std::string& s) {
    unsigned long long v = 0;
    return parse_u64(s, v) ? v : 0;
}

// The pieces between separators, the last one included (empty pieces kept).
std::vector<std::string> split(const std::string& text, const std::string& sep) {
    // "a,,b" gives three pieces and an empty text gives one empty piece. The separator must not be
    // empty, or start would never advance and the loop would not end.
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        start = at + sep.size();
    }
}

}  // namespace

std::optional<MemoryStatus> parse_memory_output(bool ok, const std::string& output) {
    if (!ok) return std::nullopt;
    auto f = split(trim(lossy_utf8(output)), ",");
    // The exact count keeps figures from landing in the wrong field: one number written with a
    // decimal comma, such as "16,5", makes eight pieces and the whole answer is dropped.
    if (f.size() != 7) return std::nullopt;
    MemoryStatus r;
    r.now = f[0];
    r.p_tot = parse_f64(f[1]);
    r.p_free = parse_f64(f[2]);
    r.v_tot = parse_f64(f[3]);
    r.v_free = parse_f64(f[4]);
    r.pf_init = parse_count(f[5]);
    r.pf_max = parse_count(f[6]);
    return r;
}

std::vector<std::string> parse_adapter_output(bool ok, const std::string& output) {
    std::vector<std::string> names;
    if (!ok) return names;
    std::string text = trim(lossy_utf8(output));
    if (text.empty()) return names;
    for (const auto& piece : split(text, ";;")) {
        std::string name = trim(piece);
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

std::uint64_t parse_gpu_load_output(bool ok, const std::string& output) {
    if (!ok) return 0;
    unsigned long long v = 0;
    return parse_u64(trim(lossy_utf8(output)), v) ? v : 0;
}

std::vector<ProcessRecord> parse_process_output(bool ok, const std::string& text) {
    if (!ok) return {};
    std::vector<ProcessRecord> out;
    // The false argument turns off parse exceptions; empty or broken text comes back as a
    // discarded value instead.
    auto j = nlohmann::json::parse(lossy_utf8(text), nullptr, false);
    if (j.is_discarded()) return out;
    auto field = [](const nlohmann::json& o, const char* k) {
        auto it = o.find(k);
        // The type test comes before get, which would throw on a JSON null.
        return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto add = [&](const nlohmann::json& o) {
        if (!o.is_object()) return;
        ProcessRecord r;
        auto id = o.find("ProcessId");
        // Without an integer ProcessId the record is still added and keeps its default pid.
        if (id != o.end() && id->is_number_integer()) r.pid = id->get<int>();
        r.executable = field(o, "ExecutablePath");
        r.command_line = field(o, "CommandLine");
        out.push_back(std::move(r));
    };
    // PowerShell's JSON conversion writes a single result as a bare object, not as an array of
    // one, so both shapes go through add.
    if (j.is_object()) add(j);
    else if (j.is_array())
        for (const auto& o : j) add(o);
    return out;
}

}  // namespace kl::platform::windows_form
