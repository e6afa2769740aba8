#pragma once
#include <string>
#include <string_view>
#include <variant>

#include "core/dispatch/dispatcher.h"
#include "core/version/version_parse.h"

namespace kl::version {

// The maker's addresses. The version server can be replaced at run time through
// KL_VERSION_SERVER (scheme, host and port, such as "http://127.0.0.1:8080").
std::string version_endpoint();
std::string software_page_url();
std::string product_page_url();

std::string get_app_version();

// Asks the version server, keeps the reply as chkversion.xml and reads it; an error text on failure.
std::variant<VersionStatus, std::string> check_version_status();

// Writes `contents` into .tessel and .kq7-studio under the profile folder; failures are only logged.
void save_version_file(std::string_view file_name, std::string_view contents);

// get_app_version, check_version_status, open_update_url, open_support_url, open_ad_url.
dispatch::CommandTable version_commands();

}  // namespace kl::version
