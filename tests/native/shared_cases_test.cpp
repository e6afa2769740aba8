// The rules the native side shares with the page and app.py, held to the case tables in
// tests/cases/ that their tests read as well.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/downloader/progress.h"
#include "core/llm/text_cleanup.h"

using json = nlohmann::json;

namespace {

// Reads one case table below KL_SOURCE_DIR. A missing or broken file makes json::parse throw, so
// the test fails instead of passing with no cases run.
json cases(const std::string& name) {
    std::ifstream f(std::string(KL_SOURCE_DIR) + "/tests/cases/" + name);
    return json::parse(f);
}

using Spans = std::vector<std::pair<std::string, std::string>>;
// Pairs have == and match what get<Spans>() makes of the table's two-element arrays. The order of
// the spans is kept, so the comparison checks it as well.
Spans spans_of(const kl::llm::Masked& m) {
    Spans out;
    for (const auto& p : m.spans) out.emplace_back(p.placeholder, p.span);
    return out;
}

}  // namespace

TEST(SharedCases, JapaneseText) {
    // The parsed table needs a name of its own: looping straight over cases(...)["cases"] would
    // leave the loop with a reference into a destroyed temporary.
    const auto table = cases("japanese-text.json");
    for (const auto& c : table["cases"])
        EXPECT_EQ(kl::llm::has_japanese(c["text"].get<std::string>()), c["japanese"].get<bool>())
            << c["name"].get<std::string>();
}

// The page masks first and hands its masked text over; each side puts back its own spans.
TEST(SharedCases, QuoteMaskingAfterThePage) {
    const auto table = cases("quote-masking.json");
    for (const auto& c : table["cases"]) {
        const auto name = c["name"].get<std::string>();
        const auto text = c["text"].get<std::string>();
        const auto page = c["page"]["masked"].get<std::string>();
        auto own = kl::llm::protect_jp_quotes(text);
        EXPECT_EQ(own.text, c["native"]["masked"].get<std::string>()) << name;
        EXPECT_EQ(spans_of(own), c["native"]["spans"].get<Spans>()) << name;
        // The page's placeholders are plain text to this second pass, so the spans it records must
        // be the native side's own.
        auto handed = kl::llm::protect_jp_quotes(page);
        EXPECT_EQ(handed.text, c["nativeAfterPage"]["masked"].get<std::string>()) << name;
        EXPECT_EQ(spans_of(handed), c["nativeAfterPage"]["spans"].get<Spans>()) << name;
        // Restoring gives back the page's masked text, not the original: the page's placeholders
        // must survive for the page to fill in.
        EXPECT_EQ(kl::llm::restore_jp_quotes(handed.text, handed.spans), page) << name;
    }
}

TEST(SharedCases, DownloadProgressRecord) {
    // Keyed by the table's word for a kind; a word not listed here makes at() throw. "number"
    // accepts integers too, while "integer" refuses 50.0.
    const std::map<std::string, bool (*)(const nlohmann::ordered_json&)> kinds = {
        {"boolean", [](const nlohmann::ordered_json& v) { return v.is_boolean(); }},
        {"string", [](const nlohmann::ordered_json& v) { return v.is_string(); }},
        {"integer", [](const nlohmann::ordered_json& v) { return v.is_number_integer(); }},
        {"number", [](const nlohmann::ordered_json& v) { return v.is_number(); }},
        {"string or null", [](const nlohmann::ordered_json& v) { return v.is_null() || v.is_string(); }},
    };
    const auto fields = cases("download-progress.json")["record"];
    kl::downloader::DownloadProgress running;
    running.active = true;
    running.filename = "a.safetensors";
    running.downloaded_bytes = 5;
    running.total_bytes = 10;
    running.progress_percent = 50.0;
    running.error = "e";
    // The default record and the filled one must yield the same names, so an unset field has to be
    // written out and not dropped.
    for (const auto& record : {kl::downloader::DownloadProgress{}, running}) {
        auto j = kl::downloader::to_json(record);
        std::vector<std::string> names;
        for (const auto& [name, value] : j.items()) names.push_back(name);
        std::vector<std::string> want;
        for (const auto& f : fields) want.push_back(f["name"].get<std::string>());
        // Compared as sequences, so order counts. This also has to come before the loop below,
        // where j[name] would insert a null for a missing member and let "string or null" pass.
        EXPECT_EQ(names, want);
        for (const auto& f : fields) {
            const auto name = f["name"].get<std::string>();
            EXPECT_TRUE(kinds.at(f["kind"].get<std::string>())(j[name])) << name << ": " << j[name].dump();
        }
    }
}
