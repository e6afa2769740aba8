/*
 * Checks how a request for a page asset becomes a table entry, a content type and a byte range. A
 * small table made here drives the lookup cases in two steps, path to key and then key to entry,
 * and the last test runs the same lookup on the assets built into the program.
 */
#include "context/assets.h"

#include <gtest/gtest.h>

using namespace kl;

namespace {
const unsigned char kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0};
const unsigned char kJpeg[] = {0xFF, 0xD8, 0xFF, 0xE0, 0};
// The array ends in a NUL that is not page text, hence the "- 1" on its size in the table.
const unsigned char kText[] = "<!doctype html>";
const AssetEntry kTable[] = {
    {"/index.html", kText, sizeof kText - 1},
    {"/about.html", kText, sizeof kText - 1},
    {"/docs/index.html", kText, sizeof kText - 1},
    {"/samples/person_1.png", kJpeg, sizeof kJpeg},
    {"/logo.png", kPng, sizeof kPng},
};
}  // namespace

TEST(Assets, LookupFallbacks) {
    // Covers the fallbacks in turn: exact name, added ".html", a folder's index.html, then the
    // root page. A query is dropped and escapes are decoded first, so "%6C" becomes "l".
    struct Case {
        const char* uri_path;
        const char* want;
    } cases[] = {
        {"/logo.png", "/logo.png"},     {"/about", "/about.html"},    {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"}, {"/", "/index.html"},         {"/nothing/here", "/index.html"},
        {"/logo.png?v=2", "/logo.png"}, {"/%6Cogo.png", "/logo.png"},
    };
    for (auto& c : cases) {
        auto key = asset_key_from_uri_path(c.uri_path);
        ASSERT_TRUE(key) << c.uri_path;
        auto* e = resolve_asset(kTable, *key);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->path, c.want) << c.uri_path;
    }
    // Parent steps are refused plain or escaped, as are a malformed escape and an encoded NUL.
    for (const char* bad : {"/../etc/passwd", "/a/%2e%2e/b", "/x%zz", "/a%00b"})
        EXPECT_FALSE(asset_key_from_uri_path(bad)) << bad;
}

TEST(Assets, MimeFromContentThenExtension) {
    // The bytes win over the name: this entry ends in .png but starts with the JPEG signature.
    EXPECT_EQ(asset_mime_type("/samples/person_1.png", kJpeg, sizeof kJpeg), "image/jpeg");
    EXPECT_EQ(asset_mime_type("/logo.png", kPng, sizeof kPng), "image/png");
    EXPECT_EQ(asset_mime_type("/main.js", kText, 3), "text/javascript; charset=utf-8");
    EXPECT_EQ(asset_mime_type("/STYLE.CSS", kText, 3), "text/css; charset=utf-8");
    EXPECT_EQ(asset_mime_type("/x.unknown", kText, 3), "application/octet-stream");
}

TEST(Assets, ByteRanges) {
    // Both ends are inclusive. For 100 bytes, "-10" means the last ten, 90 to 99, and "50-500" is
    // cut to 99. A start of 100 is past the last byte, so it is unsatisfiable, while a reversed or
    // multiple range gives None.
    struct Case {
        const char* header;
        std::size_t size;
        RangeResult want;
        std::size_t first, last;
    } cases[] = {
        {"bytes=0-9", 100, RangeResult::Ok, 0, 9},      {"bytes=90-", 100, RangeResult::Ok, 90, 99},
        {"bytes=-10", 100, RangeResult::Ok, 90, 99},    {"bytes=-500", 100, RangeResult::Ok, 0, 99},
        {"bytes=50-500", 100, RangeResult::Ok, 50, 99}, {"bytes=100-", 100, RangeResult::Unsatisfiable, 0, 0},
        {"bytes=9-3", 100, RangeResult::None, 0, 0},    {"bytes=0-1,5-6", 100, RangeResult::None, 0, 0},
        {"items=0-1", 100, RangeResult::None, 0, 0},    {"bytes=-0", 100, RangeResult::Unsatisfiable, 0, 0},
    };
    for (auto& c : cases) {
        ByteRange r{};
        EXPECT_EQ(parse_range_header(c.header, c.size, r), c.want) << c.header;
        if (c.want == RangeResult::Ok) {
            EXPECT_EQ(r.first, c.first) << c.header;
            EXPECT_EQ(r.last, c.last) << c.header;
        }
    }
}

TEST(Assets, EmbeddedPageIsComplete) {
    auto table = embedded_assets();
    for (const char* p : {"/index.html", "/main.js", "/app.js"}) {
        auto* e = resolve_asset(table, p);
        ASSERT_NE(e, nullptr);
        // An unmatched path can fall back to /index.html, so a non-null entry alone would not show
        // that the script is present.
        EXPECT_STREQ(e->path, p);
        EXPECT_GT(e->size, 0u);
    }
}
