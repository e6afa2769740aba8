#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// Reading the version server's small reply. The grammar is plain text search on
// purpose: the server's documents are written for exactly these rules, not for a
// general XML reader (whose rules for attributes, comments and entities differ).
namespace kl::version {

struct VersionStatus {
    std::string status;
    std::string ad_text;
    std::string ad_url;
    std::string ad_icon;
    bool ad_enabled = false;
};

// The page's record, fields in the order status, ad_text, ad_url, ad_icon, ad_enabled.
nlohmann::ordered_json to_json(const VersionStatus& s);

// Text between the first "<name>" and the next "</name>", Unicode white space trimmed; "" when either is missing.
std::string xml_tag_text(std::string_view text, std::string_view name);
// The five known entities, "&amp;" last (so "&amp;lt;" stays "&lt;").
std::string decode_html_entities(std::string_view text);
VersionStatus parse_version_xml(std::string_view text);

// Unicode white space trimmed from both ends of UTF-8 text.
std::string trim_unicode(std::string_view text);

}  // namespace kl::version
