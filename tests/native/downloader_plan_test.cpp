// Pure parts of the downloader: the resume file's text, settling limits from arguments and
// environment, reading the size probes, dividing into parts, the resume decision, records.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../support/native/temp_profile.h"
#include "core/downloader/download.h"
#include "core/downloader/model_names.h"

using namespace kl::downloader;
namespace fs = std::filesystem;

TEST(ResumeFile, WrittenFormIsIndentedJsonInFixedOrder) {
    // The address holds quotes and a backslash so that the escaping is checked too. The last
    // member, the validator, is empty here.
    DownloadMetadata m{"https://h/x \"q\"\\", 30, 3, {}, ""};
    // end is the last byte of a part, and current is the next byte to fetch. Part 1 covers 10 to
    // 19 and stands at 14, so it holds 4 bytes; a finished part, like part 2 below, stands at end
    // + 1, which is 30.
    for (std::uint64_t i = 0; i < 3; ++i) m.parts.push_back({i, i * 10, i * 10 + (i == 1 ? 4 : 0), i * 10 + 9, false});
    m.parts[2].current = 30;
    m.parts[2].completed = true;
    const std::string expected =
        "{\n"
        "  \"url\": \"https://h/x \\\"q\\\"\\\\\",\n"
        "  \"total_size\": 30,\n"
        "  \"concurrency\": 3,\n"
        "  \"parts\": [\n"
        "    {\n      \"index\": 0,\n      \"start\": 0,\n      \"current\": 0,\n      \"end\": 9,\n      "
        "\"completed\": false\n    },\n"
        "    {\n      \"index\": 1,\n      \"start\": 10,\n      \"current\": 14,\n      \"end\": 19,\n      "
        "\"completed\": false\n    },\n"
        "    {\n      \"index\": 2,\n      \"start\": 20,\n      \"current\": 30,\n      \"end\": 29,\n      "
        "\"completed\": true\n    }\n"
        "  ]\n"
        "}";
    // The text is compared as a whole, so a change in indentation, member order or the missing
    // final line break fails the test.
    EXPECT_EQ(serialize_download_metadata(m).value(), expected);
    EXPECT_EQ(serialize_download_metadata({"u", 0, 0, {}, ""}).value(),
              "{\n  \"url\": \"u\",\n  \"total_size\": 0,\n  \"concurrency\": 0,\n  \"parts\": []\n}");
    // The remote file's validator rides along as a fifth member only when known.
    auto with = serialize_download_metadata({"u", 0, 0, {}, "\"etag\""}).value();
    // The check runs up to the closing brace, so the validator must be the last member, after
    // parts.
    EXPECT_NE(with.find("\n  \"parts\": [],\n  \"validator\": \"\\\"etag\\\"\"\n}"), std::string::npos) << with;
    // What was written must read back equal, including the escaped address and the finished part.
    EXPECT_EQ(read_download_metadata(serialize_download_metadata(m).value()).value(), m);
}

// The reader takes a file whole or not at all. Member order, unknown members and trailing white
// space do not matter; a missing, doubled or wrongly typed member makes the text unreadable.
TEST(ResumeFile, ReadingTable) {
    const std::string part = R"({"index":0,"start":0,"current":5,"end":9,"completed":false})";
    struct Case {
        const char* what;
        std::string text;
        // Sizes must be plain unsigned integers, so 10.0 and 1e3 are refused although they are
        // whole numbers. 18446744073709551616 is 2 to the 64th, one more than 64 bits can hold.
        bool ok;
    } cases[] = {
        {"members in another order, an extra one",
         R"({"parts":[)" + part + R"(],"x":1,"concurrency":1,"total_size":10,"url":"u"})", true},
        {"white space after",
         R"({"url":"u","total_size":10,"concurrency":1,"parts":[]})"
         "\n  \t\r\n",
         true},
        {"other text after", R"({"url":"u","total_size":10,"concurrency":1,"parts":[]} x)", false},
        {"no concurrency", R"({"url":"u","total_size":10,"parts":[]})", false},
        {"member twice", R"({"url":"u","url":"v","total_size":10,"concurrency":1,"parts":[]})", false},
        {"completed as 1",
         R"({"url":"u","total_size":10,"concurrency":1,"parts":[{"index":0,"start":0,"current":0,"end":9,"completed":1}]})",
         false},
        {"part member twice",
         R"({"url":"u","total_size":10,"concurrency":1,"parts":[{"index":0,"index":0,"start":0,"current":0,"end":9,"completed":false}]})",
         false},
        {"negative size", R"({"url":"u","total_size":-1,"concurrency":1,"parts":[]})", false},
        {"size with a fraction", R"({"url":"u","total_size":10.0,"concurrency":1,"parts":[]})", false},
        {"size with an exponent", R"({"url":"u","total_size":1e3,"concurrency":1,"parts":[]})", false},
        {"size beyond 64 bits", R"({"url":"u","total_size":18446744073709551616,"concurrency":1,"parts":[]})", false},
        {"url not text", R"({"url":1,"total_size":10,"concurrency":1,"parts":[]})", false},
        {"parts not a list", R"({"url":"u","total_size":10,"concurrency":1,"parts":{}})", false},
        {"a part not an object", R"({"url":"u","total_size":10,"concurrency":1,"parts":[1]})", false},
        {"not an object", R"([1])", false},
        {"cut short", R"({"url":"u","total_size":10,)", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_download_metadata(c.text).ok(), c.ok) << c.what;
    // Uses the first row by its position, so that row must stay first. It checks that the values
    // arrive correctly when the members come in an unusual order.
    auto m = read_download_metadata(cases[0].text).value();
    EXPECT_EQ(m.url, "u");
    ASSERT_EQ(m.parts.size(), 1u);
    EXPECT_EQ(m.parts[0].current, 5u);
}

TEST(ResumeFile, SaveReplacesWholeAndLeavesNoTemporary) {
    TempProfile t;
    fs::path p = t.dir() / "m.bin.download.meta";
    ASSERT_TRUE(save_download_metadata(p, {"u", 1, 0, {}, ""}));
    // The second save goes over an existing file and must replace all of it, leaving no temporary
    // file behind.
    ASSERT_TRUE(save_download_metadata(p, {"v", 2, 0, {}, ""}));
    EXPECT_EQ(read_download_metadata(TempProfile::read_file(p)).value().url, "v");
    EXPECT_FALSE(fs::exists(t.dir() / "m.bin.download.meta.tmp"));
    // A folder in the way: the save fails and the file stays as it was.
    fs::create_directories(t.dir() / "m.bin.download.meta.tmp");
    // The folder stands where the temporary file would be written, so the save fails before the
    // real file is touched and "v" stays readable.
    EXPECT_FALSE(save_download_metadata(p, {"w", 3, 0, {}, ""}));
    EXPECT_EQ(read_download_metadata(TempProfile::read_file(p)).value().url, "v");
}

TEST(ResumeFile, CleanupDeletesOnlyTheDownloadsLeftovers) {
    TempProfile t;
    // One file for each kind of leftover, and three that must survive: the temporary of the resume
    // file, the finished model, and a leftover of another download in the same folder.
    for (const char* n : {"m.bin.part3", "m.bin.combining", "m.bin.downloading", "m.bin.download.meta",
                          "m.bin.download.meta.tmp", "m.bin", "other.bin.downloading"})
        std::ofstream(t.dir() / n) << "x";
    // The zero is the pause between attempts to delete, so the test does not wait.
    remove_download_temp_files(t.dir(), "m.bin", std::chrono::milliseconds(0));
    for (const char* gone : {"m.bin.part3", "m.bin.combining", "m.bin.downloading", "m.bin.download.meta"})
        EXPECT_FALSE(fs::exists(t.dir() / gone)) << gone;
    for (const char* kept : {"m.bin.download.meta.tmp", "m.bin", "other.bin.downloading"})
        EXPECT_TRUE(fs::exists(t.dir() / kept)) << kept;
    remove_download_temp_files(t.dir() / "missing", "m.bin", std::chrono::milliseconds(0));  // nothing to do
}

TEST(DownloadSettings, RetriesAndPartsFromArgumentsAndEnvironment) {
    using O = std::optional<std::string>;
    // The argument wins over the environment, and the result is held between 1 and 100: 0 becomes
    // 1, 500 becomes 100. Text that is not a number gives the default 10 instead of a limit.
    struct R {
        std::optional<std::uint32_t> given;
        O env;
        std::uint32_t want;
    } retries[] = {{0, O("50"), 1},
                   {500, std::nullopt, 100},
                   {7, O("50"), 7},
                   {std::nullopt, std::nullopt, 10},
                   {std::nullopt, O("abc"), 10},
                   {std::nullopt, O("+5"), 5},
                   {std::nullopt, O(" 5"), 10},
                   {std::nullopt, O("0"), 1},
                   {std::nullopt, O("4294967296"), 10},
                   {std::nullopt, O("200"), 100},
                   {std::nullopt, O(""), 10},
                   {std::nullopt, O("-3"), 10},
                   {std::nullopt, O("++5"), 10}};
    // One plus sign is accepted, a leading space or a second plus is not. "200" is a valid number
    // and is cut to 100, but "4294967296" does not fit 32 bits, so it counts as unreadable and
    // gives 10.
    for (const auto& c : retries) EXPECT_EQ(settle_max_retries(c.given, c.env), c.want) << (c.env ? *c.env : "(unset)");
    // The same rules with a range of 1 to 32 and a default of 8. The row with 16 and "2" shows the
    // argument winning, and "4 " shows that a trailing space spoils the number.
    struct C {
        std::optional<std::uint64_t> given;
        O env;
        std::uint64_t want;
    } parts[] = {{0, std::nullopt, 1},        {100, std::nullopt, 32},    {16, O("2"), 16},
                 {std::nullopt, O("64"), 32}, {std::nullopt, O(""), 8},   {std::nullopt, std::nullopt, 8},
                 {std::nullopt, O("+4"), 4},  {std::nullopt, O("4 "), 8}, {std::nullopt, O("0"), 1}};
    for (const auto& c : parts) EXPECT_EQ(settle_concurrency(c.given, c.env), c.want) << (c.env ? *c.env : "(unset)");
}

namespace {
// Builds an answer from a status and headers. The header names are given in lower case, while the
// values stay as sent, which the row with "Bytes" depends on.
kl::downloader::HttpHead head(long status, std::map<std::string, std::string> h) { return {status, std::move(h)}; }
}  // namespace

TEST(DownloadProbe, HeadAndRangeProbeTable) {
    // head and range are the answers to the two probes, and an empty one means that probe is not
    // read. size 0 stands for a size that is not known.
    struct Case {
        const char* what;
        std::optional<HttpHead> head, range;
        std::uint64_t size;
        bool ranged;
    } cases[] = {
        {"size and ranges from HEAD", head(200, {{"content-length", "104857600"}, {"accept-ranges", "bytes"}}),
         std::nullopt, 104857600, true},
        {"no Accept-Ranges", head(200, {{"content-length", "104857600"}}), std::nullopt, 104857600, false},
        {"Accept-Ranges is case-sensitive", head(200, {{"content-length", "5"}, {"accept-ranges", "Bytes"}}),
         std::nullopt, 5, false},
        {"HEAD refused, 206 probe", head(405, {{"content-length", "9"}}),
         head(206, {{"content-range", "bytes 0-0/10485761"}}), 10485761, true},
        {"206 total after the last slash, trimmed", std::nullopt, head(206, {{"content-range", "bytes 0-0/ 77 "}}), 77,
         true},
        {"206 without a total", std::nullopt, head(206, {{"content-range", "bytes 0-0/*"}}), 0, true},
        {"200 probe keeps HEAD's range answer", head(200, {{"accept-ranges", "bytes"}}),
         head(200, {{"content-length", "42"}}), 42, true},
        {"Content-Length not a number", head(200, {{"content-length", "12a"}}), std::nullopt, 0, false},
        {"Content-Length 0 on both", head(200, {{"content-length", "0"}}), head(200, {{"content-length", "0"}}), 0,
         false},
        {"a 500 changes nothing", head(500, {{"content-length", "9"}, {"accept-ranges", "bytes"}}), std::nullopt, 0,
         false},
    };
    for (const auto& c : cases) {
        // Both readers add to the same Probe, so what HEAD found stays unless the second answer
        // replaces it. A 200 to the range probe sets the size to 42 but keeps the range support
        // seen in HEAD.
        Probe p;
        // A refused HEAD contributes nothing, not even its headers: the 405 row has a length of 9,
        // yet the size comes from the 206.
        if (c.head) read_head_answer(*c.head, p);
        if (c.range && p.total_size == 0) read_range_probe_answer(*c.range, p);
        EXPECT_EQ(p.total_size, c.size) << c.what;
        EXPECT_EQ(p.ranged, c.ranged) << c.what;
    }
    Probe p;
    read_head_answer(head(200, {{"etag", "W/\"weak\""}, {"last-modified", "Thu, 01 Jan 2026"}}), p);
    // HTTP allows only a strong ETag as the condition of a range request, so the modification date
    // is used instead of the W/ one.
    EXPECT_EQ(p.validator, "Thu, 01 Jan 2026") << "a weak ETag cannot guard a range";
}

TEST(DownloadPlan, PartsCoverTheFileWithoutGapOrOverlap) {
    struct Case {
        // The file is split only with range support and above 10485760 bytes: exactly that size
        // gives one part, one byte more gives the 8 asked for.
        std::uint64_t total;
        bool ranged;
        // The part size is the total divided by the count, rounded up. 20000000 over 3 gives
        // 6666667, and the last part is one byte shorter.
        std::uint64_t asked, count, part_size;
    } cases[] = {{10485761, true, 8, 8, 1310721},     {10485760, true, 8, 1, 10485760},
                 {104857600, false, 8, 1, 104857600}, {10485761, true, 32, 32, 327681},
                 {20000000, true, 3, 3, 6666667},     {1, true, 8, 1, 1}};
    for (const auto& c : cases) {
        Plan p = make_plan(c.total, c.ranged, c.asked);
        EXPECT_EQ(p.part_count, c.count) << c.total;
        EXPECT_EQ(p.part_size, c.part_size) << c.total;
        // next is the first byte not yet covered. Each part must start there and move it to its
        // end + 1, so a gap or an overlap shows at once, and after the last part it must equal the
        // total.
        std::uint64_t next = 0;
        for (std::size_t i = 0; i < p.parts.size(); ++i) {
            EXPECT_EQ(p.parts[i].index, i);
            EXPECT_EQ(p.parts[i].start, next);
            // A new plan holds no bytes yet, so each position begins at the start of its part.
            EXPECT_EQ(p.parts[i].current, p.parts[i].start);
            next = p.parts[i].end + 1;
        }
        EXPECT_EQ(next, c.total);
    }
    Plan p = make_plan(10485761, true, 8);
    EXPECT_EQ(p.parts[0].end, 1310720u);
    // 7 times 1310721 is 9175047. The last part ends at byte 10485760, so it has 1310714 bytes, 7
    // fewer than the others, which makes up for the rounding.
    EXPECT_EQ(p.parts[7].start, 9175047u);
    EXPECT_EQ(p.parts[7].end, 10485760u);
}

TEST(DownloadPlan, ResumeFileMustDescribeThisPlanOfThisFile) {
    Plan plan = make_plan(20000000, true, 4);
    // Describes a plan as a resume file would just after the start. The variants below each change
    // one thing in it, so a refusal can be traced to that change.
    auto meta_of = [&](const Plan& p) {
        return DownloadMetadata{"u", p.total_size, p.parts.size(), p.parts, "\"v1\""};
    };
    auto advanced = meta_of(plan);
    advanced.parts[1].current += 1000;
    auto done = meta_of(plan);
    // A finished part needs both the position one past its end and the completed flag. claims_done
    // below sets only the flag and is refused.
    done.parts[2].current = done.parts[2].end + 1;
    done.parts[2].completed = true;
    auto claims_done = meta_of(plan);
    claims_done.parts[3].completed = true;  // but its position says otherwise
    auto shifted = meta_of(plan);
    shifted.parts[1].start += 1;
    auto renumbered = meta_of(plan);
    renumbered.parts[2].index = 5;
    auto beyond = meta_of(plan);
    // end + 1 is the highest position allowed, so end + 2 is the first one that is wrong.
    beyond.parts[0].current = beyond.parts[0].end + 2;
    auto behind = meta_of(plan);
    // Part 1 is used because it starts at 5000000. Part 0 starts at 0, and one less would wrap
    // round to a huge unsigned number.
    behind.parts[1].current = behind.parts[1].start - 1;
    auto eight = meta_of(make_plan(20000000, true, 8));
    // One byte more gives another total and, through the rounding, other part limits, so nothing
    // from that file fits this plan.
    auto other_size = meta_of(make_plan(20000001, true, 4));
    auto no_validator = meta_of(plan);
    no_validator.validator.clear();
    struct Case {
        const char* what;
        DownloadMetadata meta;
        // The address and validator of the new call, set against those in meta. The validators are
        // compared only when both sides have one; if either is empty the resume goes ahead.
        std::string url, validator;
        bool ok;
    } cases[] = {
        {"fresh", meta_of(plan), "u", "\"v1\"", true},
        {"advanced part", advanced, "u", "\"v1\"", true},
        {"completed part", done, "u", "\"v1\"", true},
        {"completed flag against its position", claims_done, "u", "\"v1\"", false},
        {"range that is not this plan's", shifted, "u", "\"v1\"", false},
        {"index that is not its place", renumbered, "u", "\"v1\"", false},
        {"position past the end", beyond, "u", "\"v1\"", false},
        {"position before the start", behind, "u", "\"v1\"", false},
        {"8 parts against a call with 4", eight, "u", "\"v1\"", false},
        {"another size", other_size, "u", "\"v1\"", false},
        {"another address", meta_of(plan), "u2", "\"v1\"", false},
        {"the file changed on the server", meta_of(plan), "u", "\"v2\"", false},
        {"the server gives no validator now", meta_of(plan), "u", "", true},
        {"a file written without a validator", no_validator, "u", "\"v2\"", true},
    };
    for (const auto& c : cases) EXPECT_EQ(resume_matches(c.meta, c.url, plan, c.validator), c.ok) << c.what;
}

TEST(DownloadRecord, SpeedTextPercentAndBytesHeld) {
    struct S {
        // The unit is chosen before rounding. 1023.6 is still below 1024 and shows as "1024 B/s",
        // and 1048575 is still below 1 MiB and shows as "1024.0 KB/s".
        double speed;
        const char* text;
    } speeds[] = {{0, "0 B/s"},          {1023.6, "1024 B/s"},     {1024, "1.0 KB/s"},
                  {1536, "1.5 KB/s"},    {1048575, "1024.0 KB/s"}, {1048576, "1.00 MB/s"},
                  {2621440, "2.50 MB/s"}};
    for (const auto& s : speeds) EXPECT_EQ(format_speed(s.speed), s.text) << s.speed;
    // A total of 0 means the size is not known, and the answer is 0 instead of a division by zero.
    EXPECT_EQ(rounded_percent(0, 0), 0.0);
    // 99.95 percent is rounded to one decimal, so 100.0 can appear a little before the last byte
    // has arrived.
    EXPECT_EQ(rounded_percent(9995, 10000), 100.0);
    EXPECT_EQ(rounded_percent(425, 1000), 42.5);
    EXPECT_EQ(rounded_percent(2000, 1000), 100.0);
    // Three parts of 10 bytes each, since both ends are included. The second argument of
    // bytes_held lists the current position of each part.
    std::vector<PartRange> parts = {{0, 9}, {10, 19}, {20, 29}};
    // Position 100 in the first part counts as its 10 bytes, 15 in the second gives 5, and 20 in
    // the third gives none, 15 in all.
    EXPECT_EQ(bytes_held(parts, {100, 15, 20}, 30), 15u) << "a part past its end counts its own bytes only";
    // The parts hold 5 bytes here, but the total passed in is 3, and the result never exceeds it.
    EXPECT_EQ(bytes_held(parts, {5, 10, 20}, 3), 3u) << "capped at the total";
    // An empty record still lists all its members, with error as null, so a reader need not test
    // whether a member is there.
    EXPECT_EQ(
        to_json(DownloadProgress{}).dump(),
        R"({"active":false,"filename":"","target_folder":"","downloaded_bytes":0,"total_bytes":0,)"
        R"("progress_percent":0.0,"speed_formatted":"","status":"","retry_count":0,"max_retries":0,"message":"","error":null})");
}

TEST(DownloadRecord, RetryWaitsGrowToTenUnits) {
    using std::chrono::milliseconds;
    std::uint32_t ks[] = {1, 2, 3, 4, 5, 6, 100};
    // The wait doubles from one unit, and the fifth would be 16 but is held at 10. Retry 100 must
    // give 10 as well, although doubling that often would overflow any integer type.
    long want[] = {1, 2, 4, 8, 10, 10, 10};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(retry_wait(ks[i], milliseconds(1)).count(), want[i]) << ks[i];
}

TEST(ModelNames, StayInsideTheModelsFolder) {
    // The rules do not depend on the system the tests run on: both slashes separate folders, and
    // drive letters, colons and reserved device names are refused everywhere.
    struct Case {
        // Any ".." is refused, even in a\..\b, which would end up inside the folder. Device names
        // count in any case, in sub-folders and with an extension, but only as the whole stem:
        // con.txt is refused, console.bin and COM10 are not.
        const char* name;
        bool ok;
    } cases[] = {{"flux-2-klein-4b-Q4_K_M.gguf", true},
                 {"vae/ae.safetensors", true},
                 {"a\\b.bin", true},
                 {"diffusion_models", true},
                 {"./x.bin", true},
                 {"", false},
                 {"/etc/passwd", false},
                 {"\\\\server\\share", false},
                 {"C:\\Windows", false},
                 {"C:relative", false},
                 {"x.bin:stream", false},
                 {"../x.bin", false},
                 {"a/../../b", false},
                 {"a\\..\\b", false},
                 {"NUL", false},
                 {"con.txt", false},
                 {"sub/COM1.bin", false},
                 {"LPT9", false},
                 {"name.", false},
                 {"name ", false},
                 {"a//b", false},
                 {"tab\tname", false},
                 {"console.bin", true},
                 {"COM10", true}};
    // The function returns a value for a name it refuses and nothing for a good one, hence the
    // negation.
    for (const auto& c : cases) EXPECT_EQ(!unsafe_relative_name(c.name).has_value(), c.ok) << c.name;
}
