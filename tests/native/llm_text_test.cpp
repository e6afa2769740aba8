// Reply clean-up and quote protection around the language model, the server's command
// line, and the output-line rules.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/llm/server_args.h"
#include "core/llm/server_log.h"
#include "core/llm/text_cleanup.h"

using namespace kl::llm;

// A block runs from the opening think tag to the nearest closing one, so in the nested case the
// first closing tag ends it and the rest survives as text. An unclosed block takes everything to
// the end. Tags match in lower case only, and the result is trimmed at both ends, the full-width
// space U+3000 included.
TEST(LlmText, StripThinkBlocks) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"<think>\nplan\n</think>\n\n  answer  ", "answer"},
        {"A<think>x</think>B<think>y</think>C", "ABC"},
        {"answer <think>never closed", "answer"},
        {"<think>a<think>b</think>c</think>d", "c</think>d"},
        {"  plain text\n", "plain text"},
        {"", ""},
        {"<think>only reasoning</think>", ""},
        {"<THINK>kept</THINK>", "<THINK>kept</THINK>"},
        {"\u3000全角空白で囲む\u3000", "全角空白で囲む"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_think_blocks(c.in), c.out) << c.in;
}

// Text between a pair of angle brackets counts as a tag and stays only if the reference holds it
// exactly: a different letter case, or a line feed in place of a space, makes it foreign. So "a <
// b and c > d" loses "< b and c >" and keeps the spaces on both sides, while a lone bracket is
// left alone. Only the ends of the result are trimmed.
TEST(LlmText, RemoveForeignTagsKeepsOnlyTagsOfTheInput) {
    struct Case {
        const char* reference;
        const char* in;
        const char* out;
        int removed;
    } cases[] = {
        {"<Picture 1> の少女", "a girl of <Picture 1> with <Picture 2>", "a girl of <Picture 1> with", 1},
        {"<Picture 1>", "x < y", "x < y", 0},
        {"<Picture 1>", "1 > 0", "1 > 0", 0},
        {"", "<a> and <b> stay out", "and  stay out", 2},
        {"", "a < b and c > d", "a  d", 1},
        {"<picture 1>", "<Picture 1>", "", 1},
        {"<Picture 1>", "<Picture\n1>", "", 1},
        {"<Video 1>", " <Video 1> moves ", "<Video 1> moves", 0},
    };
    for (const auto& c : cases) {
        // Each case gets its own capture, so lines logged for an earlier case can't be counted in
        // this one.
        testing::internal::CaptureStderr();
        EXPECT_EQ(remove_foreign_tags(c.reference, c.in), c.out) << c.in;
        std::string err = testing::internal::GetCapturedStderr();
        int lines = 0;
        // The step past each hit moves the search on; without it, find would return the same
        // position forever.
        for (std::size_t at = 0;
             (at = err.find("[Translate] 入力に含まれない不要なタグを自動除去しました: \"", at)) != std::string::npos;
             ++at)
            ++lines;
        EXPECT_EQ(lines, c.removed) << c.in << "\n" << err;
    }
}

TEST(LlmText, RemovedTagIsNamedInItsLine) {
    testing::internal::CaptureStderr();
    // The returned text is ignored. The log is compared as a whole, so an extra line for the kept
    // tag would fail the test.
    remove_foreign_tags("<Picture 1>", "<Picture 1> and <Picture 2>");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Translate] 入力に含まれない不要なタグを自動除去しました: \"<Picture 2>\"\n");
}

// A quoted span is masked only when it contains a Japanese letter; punctuation such as 。 or 「
// isn't enough. Straight double quotes, backticks and curly quotes open a span, and a curly one
// may close with a straight one. Single quotes and corner brackets don't count. The saved span
// includes its quote marks and may cross a line feed.
TEST(LlmText, ProtectJapaneseQuotes) {
    struct Case {
        const char* in;
        const char* masked;
        std::vector<std::string> spans;
    } cases[] = {
        {R"(A girl says "こんにちは" and "hello")",
         R"(A girl says __PRESERVE_JP_QUOTE_0__ and "hello")",
         {R"("こんにちは")"}},
        {R"("一" then "二")", "__PRESERVE_JP_QUOTE_0__ then __PRESERVE_JP_QUOTE_1__", {R"("一")", R"("二")"}},
        {R"(open "日本語 never closed)", R"(open "日本語 never closed)", {}},
        {"no quotes at all 日本語", "no quotes at all 日本語", {}},
        {"`猫` and “犬” and “鳥\"",
         "__PRESERVE_JP_QUOTE_0__ and __PRESERVE_JP_QUOTE_1__ and __PRESERVE_JP_QUOTE_2__",
         {"`猫`", "“犬”", "“鳥\""}},
        {"「かぎ括弧」は対象外", "「かぎ括弧」は対象外", {}},
        {"'single 日本'", "'single 日本'", {}},
        {"\"行\nまたぐ\"", "__PRESERVE_JP_QUOTE_0__", {"\"行\nまたぐ\""}},
        {"\"。、「」 only punctuation\"", "\"。、「」 only punctuation\"", {}},
    };
    for (const auto& c : cases) {
        auto m = protect_jp_quotes(c.in);
        EXPECT_EQ(m.text, c.masked) << c.in;
        // This check ends the test on a mismatch, because the loop below indexes m.spans by the
        // expected count and would read past its end if fewer spans came back.
        ASSERT_EQ(m.spans.size(), c.spans.size()) << c.in;
        for (std::size_t i = 0; i < c.spans.size(); ++i) {
            EXPECT_EQ(m.spans[i].span, c.spans[i]);
            EXPECT_EQ(m.spans[i].placeholder, "__PRESERVE_JP_QUOTE_" + std::to_string(i) + "__");
        }
    }
}

// The saved span already carries its quotes, so double quotes, straight or curly, that the reply
// puts directly around a placeholder are dropped; otherwise they would appear twice. The curly
// marks need not form a proper pair. Single quotes stay, and a placeholder that occurs twice is
// restored both times.
TEST(LlmText, RestoreUnwrapsQuotedPlaceholders) {
    auto m = protect_jp_quotes(R"(she says "おはよう")");
    ASSERT_EQ(m.spans.size(), 1u);
    const std::string p = m.spans[0].placeholder;
    struct Case {
        std::string reply;
        std::string out;
    } cases[] = {
        {"She says " + p, R"(She says "おはよう")"},          {"She says \"" + p + "\"", R"(She says "おはよう")"},
        {"She says “" + p + "”", R"(She says "おはよう")"},   {"She says ”" + p + "”", R"(She says "おはよう")"},
        {"She says '" + p + "'", R"(She says '"おはよう"')"}, {p + " twice " + p, R"("おはよう" twice "おはよう")"},
    };
    for (const auto& c : cases) EXPECT_EQ(restore_jp_quotes(c.reply, m.spans), c.out) << c.reply;
    EXPECT_EQ(restore_jp_quotes("unchanged", {}), "unchanged");
}

// Unwrapping must not eat quotes that belong to a neighbour: in the first input the marks touching
// the Japanese span close A and open B. The last input has twelve spans, so numbers reach 11; the
// underscores after the number keep placeholder 1 from matching inside placeholder 10 or 11.
TEST(LlmText, ProtectThenRestoreGivesTheInputBack) {
    const char* inputs[] = {
        R"("A""日本""B")",
        "”A”“日本”“B”",
        R"(mixed “猫" and `犬` and "english" and "鳥)",
        "\"改\n行\" and unclosed \"あ",
        "",
        "plain English",
        R"("1一""2二""3三""4四""5五""6六""7七""8八""9九""10十""11十一""12十二")",
    };
    for (const char* in : inputs) {
        auto m = protect_jp_quotes(in);
        EXPECT_EQ(restore_jp_quotes(m.text, m.spans), in) << in;
    }
}

TEST(LlmText, JapaneseCharacters) {
    EXPECT_TRUE(has_japanese("ひらがな"));
    EXPECT_TRUE(has_japanese("カタカナ"));
    EXPECT_TRUE(has_japanese("漢字"));
    EXPECT_FALSE(has_japanese("「」。、"));          // CJK punctuation
    EXPECT_FALSE(has_japanese("ｶﾀｶﾅ"));              // half-width katakana
    EXPECT_FALSE(has_japanese("ＡＢＣ"));            // full-width forms
    EXPECT_FALSE(has_japanese("\xF0\xA0\x80\x8B"));  // an ideograph extension
    // A placeholder doesn't count as Japanese, so a text whose only Japanese was inside masked
    // quotes tests as having none.
    EXPECT_FALSE(has_japanese("__PRESERVE_JP_QUOTE_0__"));
}

// The help text decides which option is passed. A listed --reasoning wins and gives "off";
// otherwise --reasoning-budget gives 0, with --jinja in front if that option is listed too. Names
// must match whole and in the same letter case: --reasoning-format and --jinja-template select
// nothing, and --reasoning needs some character after it. With neither reasoning option the result
// is nullopt, even if --jinja is there.
TEST(LlmServerArgs, ReasoningOptionFromHelpText) {
    using P = std::optional<std::vector<std::string>>;
    const P budget = std::vector<std::string>{"--reasoning-budget", "0"};
    const P jinja_budget = std::vector<std::string>{"--jinja", "--reasoning-budget", "0"};
    const P off = std::vector<std::string>{"--reasoning", "off"};
    struct Case {
        const char* out;
        const char* err;
        P want;
    } cases[] = {
        {"--reasoning-budget N   thinking budget\n", "", budget},
        // The budget does not change the template: Jinja must render it, where the build has it.
        {"--jinja, --no-jinja   use jinja template\n--reasoning-budget N\n", "", jinja_budget},
        {"--jinja\n--reasoning-budget N\n", "", jinja_budget},
        {"--no-jinja\n--jinja-template FILE\n--reasoning-budget N\n", "", budget},
        {"-rea, --reasoning [on|off|auto]\n", "", off},
        // Both listed (the newest builds): only --reasoning off renders the template without thinking.
        {"--jinja, --no-jinja\n--reasoning-budget N\n-rea, --reasoning [on|off]\n", "", off},
        {"--reasoning-format FORMAT\n", "", std::nullopt},
        {"--jinja, --no-jinja\n", "", std::nullopt},
        {"", "", std::nullopt},
        {"-rea, --reasoning", "", off},           // at the end of the output: the joining line feed follows
        {"", "-rea, --reasoning", std::nullopt},  // at the very end: nothing follows
        {"", "--reasoning\r\n", off},
        {"--Reasoning-Budget N\n", "", std::nullopt},
        {"\xff\xfe --reasoning on\n", "", off},
    };
    for (const auto& c : cases) EXPECT_EQ(reasoning_option(help_text(c.out, c.err)), c.want) << c.out << "|" << c.err;
}

TEST(LlmServerArgs, CommandLine) {
    EXPECT_EQ(base_server_args("/m/Qwen3-4B-Q4_K_M.gguf", 8089, "127.0.0.1", 16),
              (std::vector<std::string>{"-m", "/m/Qwen3-4B-Q4_K_M.gguf", "--ctx-size", "4096", "--port", "8089",
                                        "--host", "127.0.0.1", "--temp", "0.2", "--threads", "8"}));
}

// Eight threads, never more than the processors the program may run on.
TEST(LlmServerArgs, ThreadsFollowTheUsableProcessors) {
    struct Case {
        int cpus;
        int wanted;
        std::string threads;
    };
    // The result is the smaller of the two numbers but at least 1: 2 processors with 4 wanted give
    // 2, and 0 processors still give 1. The test reads it with back(), so the thread count must
    // stay the last argument.
    const Case cases[] = {
        {16, 8, "8"}, {8, 8, "8"}, {2, 8, "2"}, {1, 8, "1"}, {0, 8, "1"}, {16, 1, "1"}, {2, 4, "2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base_server_args("m.gguf", 9000, "127.0.0.1", c.cpus, c.wanted).back(), c.threads)
            << c.cpus << " processors, " << c.wanted << " wanted";
}

TEST(LlmServerArgs, BaseFolderCandidates) {
    // Order matters, as the lists are compared element by element: the working folder and its
    // build folders come first, then the program's own folder and the folders above it.
    auto c = base_dir_candidates(std::filesystem::path("/w"), std::filesystem::path("/opt/kl/bin/korvel"));
    EXPECT_EQ(c, (std::vector<std::filesystem::path>{"/w", "/w/src-shell", "/w/target/debug", "/w/target/release",
                                                     "/w/src-shell/target/debug", "/w/src-shell/target/release",
                                                     "/opt/kl/bin", "/opt/kl", "/opt"}));
    // Without a working folder only the program's side is left. The parent of "/" is "/" itself,
    // so the climb must stop there instead of listing it again.
    EXPECT_EQ(base_dir_candidates(std::nullopt, std::filesystem::path("/korvel")),
              (std::vector<std::filesystem::path>{"/"}));
}

// Matching depends on letter case: "error loading model" is fatal, the same words with a capital E
// are not.
TEST(LlmServerLog, FatalLines) {
    struct Case {
        const char* line;
        bool fatal;
    } cases[] = {
        {"ggml_vulkan: vkCreateBuffer: Invalid device", true},
        {"VUID-vkCreateBuffer-device-parameter(ERROR / SPEC)", true},
        {"vk::Instance::createInstance: ErrorExtensionNotPresent", true},
        {"llama_model_load: error loading model: bad magic", true},
        {"llama_init_from_model: failed to load model", true},
        {"Error loading model", false},
        {"model loaded", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_fatal_line(c.line), c.fatal) << c.line;
}
