/*
 * Compares the installed RAM with what the edition needs, logs the reading and warns when it is
 * too small. check_memory takes the reading from the system and passes it to check_memory_with,
 * which picks the limits, writes the log line and then decides on the box. The text builders only
 * format the report they are given.
 */
#include "core/env/memory_check.h"

#include <charconv>
#include <cmath>

#include "core/platform/dialogs.h"
#include "core/platform/files.h"
#include "core/platform/remedy.h"
#include "core/settings/settings.h"

namespace kl::env {

const char* const kMemoryWarningTitle = "【警告】メモリ容量が不足しています";

namespace {

// Two decimals whatever the process locale (GTK sets one).
std::string two_decimals(double v) {
    // A number too long for the buffer makes to_chars report an error, and "0.00" is returned
    // instead. 15.874 gives "15.87".
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    return ec == std::errc() ? std::string(buf, p) : std::string("0.00");
}

}  // namespace

// The match is case-sensitive and may lie anywhere in the identifier; any other text, also an
// empty one, gets the 16 GB limits. The compared threshold lies below the shown size, so a 16 GB
// machine that reports 15.8 GB still passes 14.0.
Edition edition_for(const std::string& identifier) {
    if (identifier.find("velmo") != std::string::npos) return {32, 30.0, 32000};
    return {16, 14.0, 16000};
}

std::string memory_log_line(const MemoryReport& r) {
    return "[" + r.now + "] 物理メモリ(RAM): 合計 " + two_decimals(r.p_tot) + " GB, 空き " + two_decimals(r.p_free) +
           " GB | 仮想メモリ: 合計 " + two_decimals(r.v_tot) + " GB, 空き " + two_decimals(r.v_free) + " GB | " +
           platform::virtual_memory_setting_text(r.pf_init, r.pf_max, ", ");
}

// Exactly the threshold is enough. Written as a negated >= so that a NaN reading also warns, which
// a plain < would not do.
bool memory_warning_due(const MemoryReport& r, const Edition& e) { return !(r.p_tot >= e.threshold); }

std::string memory_warning_text(const MemoryReport& r, const Edition& e) {
    std::string R = std::to_string(e.ram_gb), V = std::to_string(e.vmem_mb);
    const std::string lines[] = {
        "本アプリケーションの動作には " + R +
            " GB "
            "以上の実メモリ（RAM）が必要となります。なお、動作保証の対象外となりますが、実メモリが足りない場合でも、仮"
            "想メモリの最大量を" +
            R + "GB以上に設定することで動作する可能性があります。",
        "",
        "【現在の検出値】",
        "・物理メモリ (RAM) : " + two_decimals(r.p_tot) + " GB (必要: " + R + " GB 以上)",
        "・仮想メモリ合計    : " + two_decimals(r.v_tot) + " GB",
        "・" + platform::virtual_memory_setting_text(r.pf_init, r.pf_max, " / "),
        "",
        std::string(50, '-'),
        "【推奨される対策手順】",
        "",
        "1. 物理メモリ (RAM) を " + R + " GB 以上に増設する",
        "PCのRAMカードを追加・交換して物理メモリ自体を増やします。",
        "",
    };
    std::string out;
    // Line feeds go between the lines only. As the last line is empty and each remedy line below
    // brings its own line feed, a blank line separates the two parts.
    for (size_t i = 0; i < std::size(lines); ++i) out += (i ? "\n" : "") + lines[i];
    for (const auto& line : platform::virtual_memory_remedy_lines(V)) out += "\n" + line;
    return out;
}

void check_memory_with(const std::optional<MemoryReport>& r, const std::string& identifier,
                       const std::filesystem::path& log_dir) {
    if (!r) return;
    std::error_code ec;
    // An error here is ignored, and the log line is written before the box is shown, so it does
    // not depend on the user closing it.
    std::filesystem::create_directories(log_dir, ec);
    // The log line is a courtesy: the check goes on to the warning without it.
    (void)platform::append_line(log_dir / "server.log", memory_log_line(*r));
    Edition e = edition_for(identifier);
    if (memory_warning_due(*r, e)) platform::show_warning(kMemoryWarningTitle, memory_warning_text(*r, e));
}

void check_memory(std::string identifier) {
    auto m = platform::memory_status();
    check_memory_with(m ? std::optional<MemoryReport>(*m) : std::nullopt, identifier, settings::settings_dir());
}

}  // namespace kl::env
