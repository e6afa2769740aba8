#pragma once
#include <string>

namespace kl::env {
// How far a ComfyUI Desktop installation of this user has got (folders only):
// <local app data>/Programs/@comfyorgcomfyui-electron/ComfyUI (the program) and
// <local app data>/Comfy-Desktop/ComfyUI-Installs (its instances).
struct DesktopStatus {
    bool ok;
    std::string text;
};
DesktopStatus check_comfyui_desktop_status();
}  // namespace kl::env
