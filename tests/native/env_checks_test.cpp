/*
 * Checks the environment probes mostly through their parsing and decision steps, fed with fixed
 * text so that results do not depend on the machine. Raw command output is turned into GPU names,
 * a memory report or a load figure, and from these come the log lines, warnings and dialogs. Bad
 * output must lead to an empty or zero result, never to an error. The last tests cover behaviour
 * over time: concurrent load queries that share one run, and CPU usage, which needs two readings
 * before it means anything.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "../support/native/recorded_boxes.h"
#include "../support/native/temp_tree.h"
#include "core/env/gpu.h"
#include "core/env/load_query.h"
#include "core/env/memory_check.h"
#include "core/env/system_load.h"
#include "core/platform/powershell_output.h"

using namespace kl::env;
using namespace kl::platform::windows_form;
using kltest::ScopedEnv;
using kltest::TempTree;

TEST(EnvGpu, DetectionRule) {
    // The output lists adapters separated by ";;". Each name is trimmed and blank ones are
    // dropped, so " A ;; ;;B;;" gives A and B. A basic display adapter alone does not count as
    // supported, but one real GPU beside a remote display adapter is enough. When ok is false the
    // text is ignored, even if it names a GPU.
    struct Case {
        bool ok;
        std::string out;
        std::vector<std::string> names;
        bool supported;
    } cases[] = {
        {true, "Microsoft Basic Display Adapter", {"Microsoft Basic Display Adapter"}, false},
        {true, "Intel(R) UHD Graphics 770", {"Intel(R) UHD Graphics 770"}, true},
        {true,
         "Microsoft Remote Display Adapter;;NVIDIA GeForce RTX 3060",
         {"Microsoft Remote Display Adapter", "NVIDIA GeForce RTX 3060"},
         true},
        {true, " A ;; ;;B;;", {"A", "B"}, true},
        {true, "Basic Display Adapter (simpledrm)", {"Basic Display Adapter (simpledrm)"}, false},
        {true, "", {}, false},
        {false, "NVIDIA GeForce RTX 3060", {}, false},
    };
    for (const auto& c : cases) {
        auto d = gpus_from_names(parse_adapter_output(c.ok, c.out));
        EXPECT_EQ(d.names, c.names) << c.out;
        EXPECT_EQ(d.supported, c.supported) << c.out;
    }
}

TEST(EnvGpu, ChosenName) {
    // A dedicated card wins over integrated graphics wherever it stands in the list, and a real
    // GPU wins over a basic display adapter. If no name is preferred the first is taken, as in the
    // row with the virtual adapter. Matching ignores case, but the name is returned as it was
    // given.
    struct Case {
        std::vector<std::string> names;
        std::string want;
    } cases[] = {
        {{"Intel(R) UHD Graphics", "NVIDIA GeForce RTX 4070"}, "NVIDIA GeForce RTX 4070"},
        {{"AMD Radeon(TM) Graphics", "NVIDIA GeForce GTX 1650"}, "NVIDIA GeForce GTX 1650"},
        {{"Intel(R) Arc(TM) A770 Graphics"}, "Intel(R) Arc(TM) A770 Graphics"},
        {{"Microsoft Basic Display Adapter", "VMware SVGA 3D"}, "Microsoft Basic Display Adapter"},
        {{"Basic Display Adapter (simpledrm)", "Intel AlderLake"}, "Intel AlderLake"},
        {{"nvidia geforce rtx 2060"}, "nvidia geforce rtx 2060"},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_gpu_name(c.names), c.want);
}

TEST(EnvGpu, NoticeTextAndLogList) {
    EXPECT_EQ(gpu_notice_text({}),
              "対象となるGPUが検出されませんでした。\n\n【現在の検出状況】\n・検出されたデバイス: "
              "GPUが検出されませんでした\n\n"
              "※ GPUが検出されない環境では、CPUモードで動作するため画像・動画生成に時間がかかる場合があります。");
    EXPECT_NE(gpu_notice_text({"A", "B"}).find("・検出されたデバイス: A, B\n"), std::string::npos);
    EXPECT_EQ(names_list_text({}), "[]");
    // Quotes and backslashes inside a name get a backslash in front, so a "b" is logged as a \"b\"
    // and the list stays unambiguous.
    EXPECT_EQ(names_list_text({"a \"b\"", "c\\d"}), R"(["a \"b\"", "c\\d"])");
}

TEST(EnvMemory, ParseAndLogLine) {
    // The fields are the time, physical total and free, virtual total and free, then the initial
    // and maximum page file size. The log line uses the initial size, 4096, and leaves out the
    // maximum, 8192. Sizes in GB are padded to two decimals, so 20 becomes 20.00.
    auto r = parse_memory_output(true, "2025-01-02 03:04:05,15.8,8.12,31.5,20,4096,8192");
    ASSERT_TRUE(r);
    EXPECT_EQ(memory_log_line(*r),
              "[2025-01-02 03:04:05] 物理メモリ(RAM): 合計 15.80 GB, 空き 8.12 GB | 仮想メモリ: 合計 31.50 GB, 空き "
              "20.00 GB | スワップ領域: 4096 MB");
    // A report needs a successful run and exactly seven fields: the second row has eight, the
    // third has three, and the last is empty.
    struct Bad {
        bool ok;
        const char* out;
    } bad[] = {{false, "t,1,1,1,1,1,1"}, {true, "t,1,1,1,1,1,1,1"}, {true, "t,15,8"}, {true, ""}};
    for (const auto& b : bad) EXPECT_FALSE(parse_memory_output(b.ok, b.out)) << b.out;
    // With the right number of fields, a bad number becomes 0 instead of spoiling the report. A
    // leading plus sign and exponents are accepted, so +2.5 is 2.5 and 1e1 is 10.
    auto odd = parse_memory_output(true, " t ,x,+2.5,nan,1e1,-1,+7\r\n");
    ASSERT_TRUE(odd);
    // Only the output as a whole is trimmed: the space before t and the line ending are gone, but
    // the space between t and the comma stays.
    EXPECT_EQ(odd->now, "t ");
    EXPECT_EQ(odd->p_tot, 0);
    EXPECT_EQ(odd->p_free, 2.5);
    EXPECT_EQ(odd->v_free, 10);
    EXPECT_EQ(odd->pf_init, 0u);  // -1 becomes 0
    EXPECT_EQ(odd->pf_max, 7u);
    // A number too large for the field becomes 0 and is not cut down to the largest value.
    EXPECT_EQ(parse_memory_output(true, "t,1,1,1,1,99999999999999999999,0")->pf_init, 0u);
}

TEST(EnvMemory, ThresholdsByEdition) {
    // The limits lie a little below the advertised sizes, because a machine reports less than its
    // installed memory: 14 GB for the standard edition and 30 GB for velmo. Exactly the limit
    // passes and 13.99 or 29.99 warns. An unreadable size, 0 or NaN, must warn too, which a plain
    // "less than" would miss for NaN.
    struct Case {
        double p_tot;
        const char* id;
        bool warn;
    } cases[] = {{15.8, "com.example.app", false},
                 {15.8, "com.korvel.velmo", true},
                 {14.0, "x", false},
                 {13.99, "x", true},
                 {30.0, "velmo", false},
                 {29.99, "velmo", true},
                 {0, "x", true},
                 {std::nan(""), "x", true}};
    for (const auto& c : cases) {
        MemoryReport r;
        r.p_tot = c.p_tot;
        EXPECT_EQ(memory_warning_due(r, edition_for(c.id)), c.warn) << c.p_tot << " " << c.id;
    }
}

TEST(EnvMemory, WarningText) {
    auto r = *parse_memory_output(true, "2025-01-02 03:04:05,15.8,8.12,31.5,20,4096,8192");
    std::string text = memory_warning_text(r, edition_for("com.korvel.velmo"));
    std::vector<std::string> lines;
    size_t s = 0;
    for (size_t n; (n = text.find('\n', s)) != std::string::npos; s = n + 1) lines.push_back(text.substr(s, n - s));
    // The text does not end with a newline, so the loop leaves the last line over and it is added
    // here. Nineteen newlines therefore make twenty lines.
    lines.push_back(text.substr(s));
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines[3], "・物理メモリ (RAM) : 15.80 GB (必要: 32 GB 以上)");
    EXPECT_EQ(lines[4], "・仮想メモリ合計    : 31.50 GB");
    EXPECT_EQ(lines[5], "・スワップ領域: 4096 MB");
    // This checks the separator by length as well as by character: exactly 50 dashes.
    EXPECT_EQ(lines[7], std::string(50, '-'));
    EXPECT_EQ(lines[10], "1. 物理メモリ (RAM) を 32 GB 以上に増設する");
    EXPECT_NE(lines[0].find("には 32 GB 以上の実メモリ"), std::string::npos);
    EXPECT_NE(lines[0].find("最大量を32GB以上に"), std::string::npos);
    // The remedy names this system's tools: a swap file of at least V MB, not the page-file dialog.
    EXPECT_EQ(lines[13], "2. Linux の「スワップ領域（スワップファイル）」を拡大する");
    EXPECT_NE(lines[16].find("sudo fallocate -l 32000M /swapfile"), std::string::npos);
    EXPECT_NE(lines[16].find("「32000」(MB)"), std::string::npos);
    EXPECT_EQ(lines[19], "⑥ PCを再起動する");
    EXPECT_EQ(text.find("sysdm.cpl"), std::string::npos);
}

TEST(EnvMemory, CheckAppendsToServerLogAndWarnsThroughTheBoxes) {
    TempTree t;
    auto dialogs = t.path("dialogs.jsonl");
    kltest::RecordedBoxes boxes(dialogs, false);
    const auto report = parse_memory_output(true, "2025-01-02 03:04:05,15.8,8.12,31.5,20,4096,8192");
    // 15.8 GB is enough for the standard edition, so this call adds a log line but opens no box.
    // The same report is too little for velmo in the next call.
    check_memory_with(report, "com.example", t.path("state"));
    EXPECT_TRUE(kltest::read_file(dialogs).empty());
    check_memory_with(report, "com.korvel.velmo", t.path("state"));
    check_memory_with(std::nullopt, "com.korvel.velmo", t.path("state"));  // failed reading: nothing
    std::string log = kltest::read_file(t.path("state/server.log"));
    std::string line = memory_log_line(*report) + "\n";
    // The first two calls each append one line, warned or not, and the failed reading adds none.
    // The file must be appended to, or the first line would be lost.
    EXPECT_EQ(log, line + line);
    std::string rec = kltest::read_file(dialogs);
    EXPECT_NE(rec.find(kMemoryWarningTitle), std::string::npos);
    // Each recorded box takes one line, so a single newline means a single warning across the
    // three calls.
    EXPECT_EQ(std::count(rec.begin(), rec.end(), '\n'), 1);
}

TEST(EnvLoad, GpuLoadParse) {
    // Only a whole non-negative number counts, with an optional plus sign and surrounding white
    // space. Everything else reads as 0, including fractions. The two long rows mark the edge of
    // 64 bits: 18446744073709551615 is the largest value that fits, and one more gives 0 instead
    // of wrapping around.
    struct Case {
        bool ok;
        const char* out;
        std::uint64_t want;
    } cases[] = {{true, "37", 37},
                 {true, "+37", 37},
                 {true, "37.5", 0},
                 {true, "-1", 0},
                 {true, "abc", 0},
                 {true, "", 0},
                 {true, "  37\r\n", 37},
                 {true, "+", 0},
                 {true, "18446744073709551616", 0},
                 {true, "18446744073709551615", 18446744073709551615ull},
                 {false, "37", 0}};
    for (const auto& c : cases) EXPECT_EQ(parse_gpu_load_output(c.ok, c.out), c.want) << c.out;
}

// Calls that arrive while a query runs share its answer: one process, however many callers.
TEST(EnvLoad, GpuLoadQueryIsSingleFlight) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> started{0};
    // The query blocks until release is set, which keeps the first call open long enough for the
    // others to join it. Each run is counted before it blocks.
    GpuLoadQuery q([&] {
        ++started;
        std::unique_lock l(mu);
        cv.wait(l, [&] { return release; });
        return std::uint64_t{42};
    });
    std::vector<std::uint64_t> got(4);
    std::vector<std::thread> callers;
    // i is copied because the loop changes it while the threads run. Each thread writes its own
    // element of got, so no lock is needed, and the joins below make the results visible here.
    for (int i = 0; i < 4; ++i) callers.emplace_back([&, i] { got[i] = q.get(); });
    // Released only once the other three wait on the running query, however slow their start.
    ASSERT_TRUE(kltest::wait_until([&] { return started.load() == 1 && q.joined() == 3; }, std::chrono::seconds(10)));
    {
        // release is changed under the lock that the query's wait uses. Otherwise the change could
        // fall between its check and its sleep, and the wake-up would be missed.
        std::lock_guard l(mu);
        release = true;
    }
    cv.notify_all();
    for (auto& t : callers) t.join();
    EXPECT_EQ(got, (std::vector<std::uint64_t>(4, 42)));
    EXPECT_EQ(started.load(), 1);
    // release is still true, so this new query returns at once.
    EXPECT_EQ(q.get(), 42u);  // a later call runs a new query
    EXPECT_EQ(started.load(), 2);
}

TEST(EnvLoad, SamplerMeasuresBetweenReadings) {
    TempTree t;
    t.write("proc/stat", "cpu  100 0 100 800 0 0 0 0\n");
    kl::SystemSampler s(kl::platform::SysRoots{t.path("proc").string(), "/nonexistent", {}});
    s.refresh_cpu();
    EXPECT_FLOAT_EQ(s.global_cpu_usage(), 0.0f);  // one reading: nothing to compare
    // Usage comes from the difference between readings. The total rises from 1000 to 1100 and the
    // idle part from 800 to 850, so 50 of 100 ticks were busy, which is 50 percent.
    t.write("proc/stat", "cpu  150 0 100 850 0 0 0 0\n");
    s.refresh_cpu();
    EXPECT_FLOAT_EQ(s.global_cpu_usage(), 50.0f);
}

// The real sampler reports load while this machine is busy.
TEST(EnvLoad, RealCpuUsageAboveZeroUnderLoad) {
    auto s = kl::make_system_sampler();
    std::atomic<bool> stop{false};
    std::vector<std::thread> burners;
    // hardware_concurrency may return 0 when the count is unknown, so at least two threads are
    // started in any case.
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency() / 2); ++i)
        burners.emplace_back([&] {
            // volatile forces each addition to be carried out, so the loop remains real work.
            volatile unsigned long x = 0;
            while (!stop) x = x + 1;
        });
    s->refresh_cpu();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s->refresh_cpu();
    // The threads are stopped only after the second reading, so the whole measured interval is
    // under load.
    stop = true;
    for (auto& b : burners) b.join();
    float v = s->global_cpu_usage();
    EXPECT_GT(v, 0.0f);
    EXPECT_LE(v, 100.0f);
}
