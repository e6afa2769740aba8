#include "core/platform/remedy.h"

namespace kl::platform {

// Linux has no page-file dialog: virtual memory grows with a swap file.
std::vector<std::string> virtual_memory_remedy_lines(const std::string& vmem_mb) {
    return {
        "2. Linux の「スワップ領域（スワップファイル）」を拡大する",
        "① 端末を開き「swapon --show」で現在のスワップ領域を確認",
        "② 既存のスワップファイル（例: /swapfile）を「sudo swapoff /swapfile」で無効にする（無い場合は不要）",
        "③「sudo fallocate -l " + vmem_mb + "M /swapfile」で「" + vmem_mb +
            "」(MB)、またはそれ以上の大きさのスワップファイルを作成",
        "④「sudo chmod 600 /swapfile」「sudo mkswap /swapfile」「sudo swapon /swapfile」を順に実行",
        "⑤ 再起動後も有効にするため /etc/fstab に「/swapfile none swap sw 0 0」の行を追加",
        "⑥ PCを再起動する",
    };
}

// A swap area has one fixed size (both figures hold it).
std::string virtual_memory_setting_text(std::uint64_t init_mb, std::uint64_t, const char*) {
    return "スワップ領域: " + std::to_string(init_mb) + " MB";
}

const char* installer_script_word() { return "シェルスクリプト"; }

}  // namespace kl::platform
