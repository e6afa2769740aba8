/*
 * Decides whether a list of graphics adapter names holds a usable one, and turns such lists into
 * texts for the log, the status bar and the notice box. detect_gpus reads the names from the
 * system; the other functions work on names handed to them, so they need no real hardware.
 */
#include "core/env/gpu.h"

#include <nlohmann/json.hpp>

#include "core/platform/dialogs.h"
#include "core/platform/sysinfo.h"
#include "core/platform/text.h"

namespace kl::env {

const char* const kGpuNoticeTitle = "【お知らせ】動作対象GPUに関するご案内";

// An empty list leaves supported false. The search stops at the first match, but names keeps the
// full list because it was moved in whole beforehand.
GpuDetection gpus_from_names(std::vector<std::string> names) {
    GpuDetection d;
    d.names = std::move(names);
    for (const auto& n : d.names) {
        std::string up = platform::ascii_upper(n);
        if (up.find("BASIC DISPLAY") == std::string::npos && up.find("REMOTE DISPLAY") == std::string::npos) {
            d.supported = true;
            break;
        }
    }
    return d;
}

GpuDetection detect_gpus() { return gpus_from_names(platform::video_adapter_names()); }

// The groups are tried in order, and within a group the first adapter wins, not the first word.
// {"Intel UHD Graphics", "NVIDIA GeForce RTX 4070"} gives the second name: "RTX" matches in the
// first pass, before "INTEL" is looked for.
std::string choose_gpu_name(const std::vector<std::string>& names) {
    auto first_with = [&](std::initializer_list<const char*> needles) -> const std::string* {
        for (const auto& n : names) {
            std::string up = platform::ascii_upper(n);
            for (const char* k : needles)
                if (up.find(k) != std::string::npos) return &n;
        }
        return nullptr;
    };
    if (auto n = first_with({"RTX", "GTX", "RADEON RX", "ARC", "A100", "H100", "QUADRO"})) return *n;
    if (auto n = first_with({"NVIDIA", "GEFORCE", "AMD", "RADEON", "INTEL"})) return *n;
    return names.empty() ? std::string() : names.front();
}

std::string names_list_text(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        // With the replace handler, bytes that are not UTF-8 become U+FFFD; the default handler
        // would throw.
        out += nlohmann::json(names[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return out + "]";
}

std::string gpu_notice_text(const std::vector<std::string>& names) {
    std::string devices;
    for (size_t i = 0; i < names.size(); ++i) devices += (i ? ", " : "") + names[i];
    if (names.empty()) devices = "GPUが検出されませんでした";
    return "対象となるGPUが検出されませんでした。\n\n【現在の検出状況】\n・検出されたデバイス: " + devices +
           "\n\n※ GPUが検出されない環境では、CPUモードで動作するため画像・動画生成に時間がかかる場合があります。";
}

void show_gpu_notice(GpuDetection detection) {
    platform::show_warning(kGpuNoticeTitle, gpu_notice_text(detection.names));
}

}  // namespace kl::env
