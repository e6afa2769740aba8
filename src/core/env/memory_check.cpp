#include "core/env/memory_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>

#include "core/platform/dialogs.h"
#include "core/platform/remedy.h"
#include "core/platform/sysinfo.h"
#include "core/platform/text.h"
#include "core/settings/settings.h"

namespace kl::env {

const char* const kMemoryWarningTitle = "【警告】メモリ容量が不足しています";

namespace {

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
    return platform::parse_u64(s, v) ? v : 0;
}

// Two decimals whatever the process locale (GTK sets one).
std::string two_decimals(double v) {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    return ec == std::errc() ? std::string(buf, p) : std::string("0.00");
}

}  // namespace

std::optional<MemoryReport> parse_memory_output(bool ok, const std::string& output) {
    if (!ok) return std::nullopt;
    std::string text = platform::trim(platform::lossy_utf8(output));
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        size_t c = text.find(',', start);
        f.push_back(text.substr(start, c == std::string::npos ? std::string::npos : c - start));
        if (c == std::string::npos) break;
        start = c + 1;
    }
    if (f.size() != 7) return std::nullopt;
    MemoryReport r;
    r.now = f[0];
    r.p_tot = parse_f64(f[1]);
    r.p_free = parse_f64(f[2]);
    r.v_tot = parse_f64(f[3]);
    r.v_free = parse_f64(f[4]);
    r.pf_init = parse_count(f[5]);
    r.pf_max = parse_count(f[6]);
    return r;
}

Edition edition_for(const std::string& identifier) {
    if (identifier.find("velmo") != std::string::npos) return {32, 30.0, 32000};
    return {16, 14.0, 16000};
}

std::string memory_log_line(const MemoryReport& r) {
    return "[" + r.now + "] 物理メモリ(RAM): 合計 " + two_decimals(r.p_tot) + " GB, 空き " + two_decimals(r.p_free) +
           " GB | 仮想メモリ: 合計 " + two_decimals(r.v_tot) + " GB, 空き " + two_decimals(r.v_free) +
           " GB | ページファイル設定: 初期 " + std::to_string(r.pf_init) + " MB, 最大 " + std::to_string(r.pf_max) + " MB";
}

bool memory_warning_due(const MemoryReport& r, const Edition& e) { return !(r.p_tot >= e.threshold); }

std::string memory_warning_text(const MemoryReport& r, const Edition& e) {
    std::string R = std::to_string(e.ram_gb), V = std::to_string(e.vmem_mb);
    const std::string lines[] = {
        "本アプリケーションの動作には " + R +
            " GB 以上の実メモリ（RAM）が必要となります。なお、動作保証の対象外となりますが、実メモリが足りない場合でも、仮想メモリの最大量を" +
            R + "GB以上に設定することで動作する可能性があります。",
        "",
        "【現在の検出値】",
        "・物理メモリ (RAM) : " + two_decimals(r.p_tot) + " GB (必要: " + R + " GB 以上)",
        "・仮想メモリ合計    : " + two_decimals(r.v_tot) + " GB",
        "・ページファイル設定: 初期 " + std::to_string(r.pf_init) + " MB / 最大 " + std::to_string(r.pf_max) + " MB",
        "",
        std::string(50, '-'),
        "【推奨される対策手順】",
        "",
        "1. 物理メモリ (RAM) を " + R + " GB 以上に増設する",
        "PCのRAMカードを追加・交換して物理メモリ自体を増やします。",
        "",
    };
    std::string out;
    for (size_t i = 0; i < std::size(lines); ++i) out += (i ? "\n" : "") + lines[i];
    for (const auto& line : platform::virtual_memory_remedy_lines(V)) out += "\n" + line;
    return out;
}

void check_memory_with(bool ok, const std::string& output, const std::string& identifier,
                       const std::filesystem::path& log_dir) {
    auto r = parse_memory_output(ok, output);
    if (!r) return;
    std::error_code ec;
    std::filesystem::create_directories(log_dir, ec);
    std::string line = memory_log_line(*r) + "\n";
    int fd = ::open((log_dir / "server.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t w = ::write(fd, line.data(), line.size());
        (void)w;
        ::close(fd);
    }
    Edition e = edition_for(identifier);
    if (memory_warning_due(*r, e)) platform::show_warning(kMemoryWarningTitle, memory_warning_text(*r, e));
}

void check_memory(std::string identifier) {
    auto m = platform::memory_figures();
    std::string out = m ? platform::memory_query_output(*m, platform::local_time_text()) : std::string();
    check_memory_with(m.has_value(), out, identifier, settings::settings_dir());
}

}  // namespace kl::env
