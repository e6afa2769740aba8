#pragma once
// Text helpers for what child processes and the file system hand us.
#include <string>
#include <string_view>
#include <vector>

namespace kl::platform {
// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// ASCII white space trimmed at both ends.
std::string trim(std::string_view s);
// Splits at runs of Unicode white space (ASCII, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000); empty pieces are dropped. Input is UTF-8.
std::vector<std::string> split_unicode_ws(std::string_view s);
// ASCII upper/lower case (the needles we look for are ASCII).
std::string ascii_upper(std::string_view s);
std::string ascii_lower(std::string_view s);
// "+"? digits, within 64 bits; anything else is nothing.
bool parse_u64(std::string_view s, unsigned long long& out);
// Each byte as two lower-case hex digits.
std::string lower_hex(std::string_view bytes);

}  // namespace kl::platform
