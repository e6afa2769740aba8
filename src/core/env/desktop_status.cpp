/*
 * Checks the program folder, then the instances folder, and returns the text for the first step
 * still to do; `ok` is false only when the local app data folder is unknown.
 */
#include "core/env/desktop_status.h"

#include <filesystem>

#include "core/env/folders.h"
#include "core/platform/paths.h"

namespace fs = std::filesystem;

namespace kl::env {

DesktopStatus check_comfyui_desktop_status() {
    auto lad = platform::local_app_data_dir();
    if (!lad) return {false, "環境変数 LOCALAPPDATA が見つかりません。"};
    fs::path base = *lad;
    if (!exists_following_links(base / "Programs" / "@comfyorgcomfyui-electron" / "ComfyUI"))
        return {true, "まずはComfyUI Desktopをインストールしてください。"};
    std::error_code ec;
    fs::directory_iterator it(base / "Comfy-Desktop" / "ComfyUI-Installs", ec);
    // A missing or unreadable folder counts as empty.
    if (ec || it == fs::directory_iterator())
        return {true, "次にComfyUI Desktopを起動して、new instanceを作成してください。"};
    return {true, "ComfyUI Desktopとインスタンスの準備が完了しています。"};
}

}  // namespace kl::env
