#pragma once
// Who the program is: read by the window, the version check, the starter and the memory check.
namespace kl::identity {
inline constexpr const char* kProductName = "Korvel Lumeria for ComfyUI";
inline constexpr const char* kVersion = KL_VERSION;  // the project version in CMakeLists.txt
inline constexpr const char* kIdentifier = "com.korvel.velmo";
inline constexpr const char* kWindowLabel = "main";
inline constexpr const char* kWindowTitle = "Korvel Lumeria for ComfyUI";
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 800;
inline constexpr const char* kAssetScheme = "app";
// The page's host is the loopback address that app.py and ComfyUI listen on: ComfyUI's
// own origin check (Origin host against Host on loopback) then lets the page in without
// its CORS flag, while every other web site stays refused.
inline constexpr const char* kAssetHost = "127.0.0.1";
inline constexpr const char* kAssetOrigin = "app://127.0.0.1";
inline constexpr const char* kStartPath = "/index.html";
// Servers the page may read replies from across origins (a pattern with a port never matches).
inline constexpr const char* kLoopbackCorsPattern = "http://127.0.0.1/*";
}  // namespace kl::identity
