#pragma once
// File and folder names from the page that must stay inside the models folder.
#include <optional>
#include <string>
#include <string_view>

namespace kl::downloader {
// Why the name cannot be used below the models folder, or nothing when it can.
// Sub-folders ("vae/ae.safetensors") are fine; absolute paths, drive letters, ":" streams,
// "..", reserved device names and components ending in a dot or a space are not.
std::optional<std::string> unsafe_relative_name(std::string_view name);
}  // namespace kl::downloader
