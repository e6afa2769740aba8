#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kl::version {

// The charset parameter of a Content-Type value ("" when none is named).
std::string charset_of(std::string_view content_type);

// A Shift_JIS label (lower case); every one is decoded as the Windows code page 932,
// which keeps ASCII as ASCII, as browsers do.
bool is_shift_jis(std::string_view lower_label);

// Decodes a reply body to UTF-8 by its charset label (UTF-8 when empty); invalid
// sequences become U+FFFD. nullopt with `error` set when the label is unknown.
std::optional<std::string> decode_body(std::string_view body, std::string_view charset, std::string& error);

}  // namespace kl::version
