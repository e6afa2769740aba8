/*
 * Checks the text handling behind the version notice without any network. The steps are tested
 * apart: taking a tag's text, decoding entities, building the notice from a whole document, naming
 * an HTTP status, and turning a reply's bytes into UTF-8 by the charset in its Content-Type. The
 * rules stand in case tables, so a new rule is usually one more row; encode() supplies the
 * non-UTF-8 input for the charset tests.
 */
#include "core/version/version_parse.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include "core/net/http.h"
#include "core/version/body_text.h"

using namespace kl::version;

namespace {
// Encodes UTF-8 test text into another charset with the system's iconv.
std::string encode(const std::string& utf8, const char* to) {
    iconv_t cd = iconv_open(to, "UTF-8");
    // iconv_open reports failure as -1 cast to its handle type, not as null.
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << to;
    std::string out(utf8.size() * 4, '\0');
    char* in = const_cast<char*>(utf8.data());
    char* o = out.data();
    std::size_t il = utf8.size(), ol = out.size();
    // iconv returns -1 on failure and otherwise a count, so any other value is accepted. It also
    // moves o forward and lowers ol, which gives the written length below.
    EXPECT_NE(iconv(cd, &in, &il, &o, &ol), static_cast<std::size_t>(-1)) << to;
    iconv_close(cd);
    out.resize(out.size() - ol);
    return out;
}
}  // namespace

// Tags are found by plain text search, not by an XML parser. With
// "</status><status>a</status><status>b</status>" the stray closing tag is passed over and the
// first complete pair wins. An absent tag and an empty one both give "".
TEST(VersionTags, PlainTextSearch) {
    struct Case {
        const char* text;
        const char* name;
        const char* want;
    } cases[] = {
        {"<status> Ver 1.1 </status>", "status", "Ver 1.1"},
        {"<status>\u3000\t新版\u00a0\n</status>", "status", "新版"},  // Unicode blanks trimmed
        {"<status lang=\"ja\">x</status>", "status", ""},             // attributes: not the tag
        {"<Status>x</Status>", "status", ""},                         // letter case matters
        {"<status>x", "status", ""},                                  // no closing tag
        {"</status><status>a</status><status>b</status>", "status", "a"},
        {"<info><text>a</text></info>", "info", "<text>a</text>"},
        {"<status><!-- c --></status>", "status", "<!-- c -->"},  // no comments either
        {"<status></status>", "status", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(xml_tag_text(c.text, c.name), c.want) << c.text;
}

TEST(VersionTags, EntitiesDecodedOnceAmpLast) {
    EXPECT_EQ(decode_html_entities("&lt;b&gt; &quot;q&quot; &apos;a&#39;"), "<b> \"q\" 'a'");
    // With &amp; decoded last, "&amp;lt;" ends as "&lt;". Decoded first, it would turn into "&lt;"
    // and then on into "<", undoing two levels of escaping.
    EXPECT_EQ(decode_html_entities("&amp;lt;"), "&lt;");
    // Entities outside the small known set, such as &nbsp; and &#60;, stay as written.
    EXPECT_EQ(decode_html_entities("&amp;amp; &nbsp; &#60;"), "&amp; &nbsp; &#60;");
}

// In the first case "a=1&amp;amp;b=2" becomes "a=1&amp;b=2" when the info block is decoded and
// "a=1&b=2" when the url field is. An enabled tag overrides the default: TRUE switches the notice
// on even without an address, while "on" and "0" switch it off. Its value is trimmed and its
// letter case ignored. Without the tag, text and address must both be present.
TEST(VersionParse, NoticeRules) {
    struct Case {
        const char* doc;
        VersionStatus want;
    } cases[] = {
        // Inner tags sent escaped: the block is decoded once, each field once more.
        {"<status>A &amp; B</status><info>&lt;text&gt;Tom &amp;amp; Jerry&lt;/text&gt;"
         "&lt;url&gt;https://a.example/x?a=1&amp;amp;b=2&lt;/url&gt;</info>",
         {"A & B", "Tom & Jerry", "https://a.example/x?a=1&b=2", "", true}},
        // An address in the middle of a sentence, cut at the first blank.
        {"<info><text>T</text><url>詳しくは https://a.example/p を見て</url></info>",
         {"", "T", "https://a.example/p", "", true}},
        // No scheme and no address anywhere: the tag's text stays; enabled follows text and url.
        {"<info><text>T</text><url>www.example.jp</url></info>", {"", "T", "www.example.jp", "", true}},
        // No url tag: an address inside the text.
        {"<info><text>見て http://a.example/q。</text></info>",
         {"", "見て http://a.example/q。", "http://a.example/q。", "", true}},
        // http first, https later: https wins.
        {"<info><text>http://a.example/1 or https://b.example/2</text></info>",
         {"", "http://a.example/1 or https://b.example/2", "https://b.example/2", "", true}},
        // The search is cut at quotes and angle brackets.
        {"<info><text>T</text><url><a href=\"https://c.example/z\">x</a></url><icon> 新着 </icon></info>",
         {"", "T", "https://c.example/z", "新着", true}},
        {"<info><text>T</text><url>https://a.example</url><enabled> Yes </enabled></info>",
         {"", "T", "https://a.example", "", true}},
        {"<info><text>T</text><url>https://a.example</url><enabled>on</enabled></info>",
         {"", "T", "https://a.example", "", false}},
        {"<info><text>T</text><url>https://a.example</url><enabled>0</enabled></info>",
         {"", "T", "https://a.example", "", false}},
        {"<info><text>T</text><enabled>TRUE</enabled></info>", {"", "T", "", "", true}},
        {"<info><text>T</text></info>", {"", "T", "", "", false}},
        // No info block: nothing of the notice, whatever else the document says.
        {"<status>新しいバージョンがあります</status><text>x</text><url>https://a.example</url><enabled>1</enabled>",
         {"新しいバージョンがあります", "", "", "", false}},
        {"<info lang=\"ja\"><text>x</text></info>", {"", "", "", "", false}},
        {"not a version document", {"", "", "", "", false}},
    };
    for (const auto& c : cases) {
        auto got = parse_version_xml(c.doc);
        // Compared in JSON form, so a mismatch prints the fields by name.
        EXPECT_EQ(to_json(got), to_json(c.want)) << c.doc;
    }
}

TEST(VersionParse, RecordFieldsInOrder) {
    // Checked on the dumped text, since only that shows the order; sorted keys would put
    // ad_enabled first and status last.
    EXPECT_EQ(to_json({"s", "t", "u", "i", true}).dump(),
              R"({"status":"s","ad_text":"t","ad_url":"u","ad_icon":"i","ad_enabled":true})");
}

// A code without a known phrase gets the placeholder whatever its class, 299 as well as 599.
TEST(VersionStatusText, ReasonPhrases) {
    struct Case {
        long code;
        const char* want;
    } cases[] = {
        {404, "404 Not Found"},         {500, "500 Internal Server Error"}, {503, "503 Service Unavailable"},
        {301, "301 Moved Permanently"}, {599, "599 {unknown status code}"}, {299, "299 {unknown status code}"},
    };
    for (const auto& c : cases) EXPECT_EQ(kl::net::status_text(c.code), c.want);
}

// The parameter name matches in any letter case, blanks around the equals sign and quotes around
// the value are dropped, and the label keeps its own spelling. No charset gives "".
TEST(VersionBody, CharsetFromContentType) {
    struct Case {
        const char* type;
        const char* want;
    } cases[] = {
        {"text/xml; charset=Shift_JIS", "Shift_JIS"},
        {"text/xml;CHARSET=\"euc-jp\"", "euc-jp"},
        {"application/xml; q=1 ; charset = utf-8 ", "utf-8"},
        {"text/xml", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(charset_of(c.type), c.want) << c.type;
}

TEST(VersionBody, DecodesJapaneseCharsetsKeepingAscii) {
    // '~' and '\' must stay ASCII in Shift_JIS: they appear in addresses.
    const std::string text = "<status>最新版 1.1</status><url>https://a.example/~u/a\\b</url>";
    for (const char* label : {"Shift_JIS", "sjis", "windows-31j", "EUC-JP"}) {
        // The three Shift_JIS labels all get CP932 bytes, so each of these names has to lead to
        // the same decoding.
        std::string wire = encode(text, std::string(label) == "EUC-JP" ? "EUC-JP" : "CP932");
        // If the encoding had changed nothing, a decoder that merely copies its input would pass.
        ASSERT_NE(wire, text);
        std::string error;
        auto got = decode_body(wire, label, error);
        ASSERT_TRUE(got) << label << ": " << error;
        EXPECT_EQ(*got, text) << label;
    }
}

TEST(VersionBody, InvalidBytesReplacedUnknownCharsetFails) {
    std::string error;
    // The literal is split because b is a hex digit: "\xffb" would be read as one escape. With no
    // charset named, the body is read as UTF-8 and the bad byte becomes U+FFFD.
    EXPECT_EQ(decode_body("a\xff"
                          "b",
                          "", error),
              "a\uFFFDb");
    EXPECT_EQ(decode_body("a\x82", "Shift_JIS", error), "a\uFFFD");  // cut off inside a character
    // An empty body is a success holding an empty string, not a failure.
    EXPECT_EQ(decode_body("", "utf-8", error), "");
    // The second label carries an iconv option suffix. It must be refused as an unknown charset
    // and not handed on, where //IGNORE could drop bad bytes silently.
    for (const char* bad : {"x-no-such-charset", "utf-8//IGNORE"}) {
        EXPECT_FALSE(decode_body("a", bad, error)) << bad;
        EXPECT_EQ(error, std::string("unsupported charset: ") + bad);
    }
}
