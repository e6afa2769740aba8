#pragma once
#include <string>

namespace kl {
// Addresses the URL opener may hand to the desktop: mailto, tel, http and https only.
bool url_scheme_allowed(const std::string& url);
// http or https with a host: what a page link may open in the user's browser.
bool is_web_url(const std::string& url);
}  // namespace kl
