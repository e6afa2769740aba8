#pragma once
// Who the program is: read by the window, the version check, the starter and the memory check.
namespace kl::identity {
inline constexpr const char* kProductName = "Korvel Lumeria for ComfyUI";
inline constexpr const char* kVersion = "1.0.0";
inline constexpr const char* kIdentifier = "com.korvel.velmo";
inline constexpr const char* kWindowLabel = "main";
inline constexpr const char* kWindowTitle = "Korvel Lumeria for ComfyUI";
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 800;
inline constexpr const char* kAssetScheme = "app";
inline constexpr const char* kAssetOrigin = "app://localhost";
inline constexpr const char* kStartUrl = "app://localhost/index.html";
}  // namespace kl::identity
