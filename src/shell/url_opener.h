#pragma once
#include <string>

namespace kl::shell {
bool is_external_web_url(const char* uri);
// Opens an allowed address with the desktop's default handler, never through a command line.
bool open_external_url(const std::string& url);
}  // namespace kl::shell
