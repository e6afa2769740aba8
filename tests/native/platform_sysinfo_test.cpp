/*
 * Feeds recorded proc and sys trees to the system information readers and checks what they derive:
 * adapter names, memory, CPU time, GPU load and process records. The readers take their folders
 * from SysRoots, so tests can point them at test data or a temporary tree instead of the live
 * machine. Memory and CPU go in two steps, raw counters first and then rounded gigabytes or a
 * percentage, and the second step is also tried on hand-made figures.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "../support/native/temp_tree.h"
#include "core/platform/sysinfo.h"

using namespace kl::platform;

namespace {
// Proc tree and pci.ids stay the same while the sys tree varies. The last member is where the
// driver test below passes its nvidia-smi path.
SysRoots fixture(const std::string& sys) {
    std::string d = std::string(KL_TEST_DATA_DIR) + "/env/";
    return SysRoots{d + "proc-small", d + sys, {d + "pci.ids"}, ""};
}
}  // namespace

TEST(PlatformSysinfo, AdapterNamesFromDrmTree) {
    struct Case {
        const char* tree;
        std::vector<std::string> names;
    } cases[] = {
        // Connectors are skipped; pci.ids gives the model; vendor names lead.
        {"sys-nvidia-intel", {"Intel AlderLake-S GT1 [UHD Graphics 770]", "NVIDIA GA106 [GeForce RTX 3060]"}},
        // A firmware framebuffer is the counterpart of the basic display driver.
        {"sys-basic", {"Basic Display Adapter (simpledrm)"}},
        // No pci.ids entry: the vendor and the device id.
        {"sys-amd", {"AMD 0x73bf"}},
        {"no-such-tree", {}},
    };
    // Names are compared in order, and a missing tree gives an empty list rather than an error.
    for (const auto& c : cases) EXPECT_EQ(video_adapter_names(fixture(c.tree)), c.names) << c.tree;
}

// An NVIDIA card without a display device shows only through NVIDIA's own driver: its
// proc entries, else `nvidia-smi -L` (recorded outputs).
TEST(PlatformSysinfo, NvidiaGpusFromTheDriver) {
    const std::string d = std::string(KL_TEST_DATA_DIR) + "/env/";
    kltest::TempTree t;
    t.script("bin/nvidia-smi", "[ \"$1\" = -L ] || exit 9\ncat '" + d + "nvidia-smi-L.txt'\n");
    // This one prints a message before failing; the text must not end up as an adapter name.
    t.script("bin-broken/nvidia-smi", "echo 'NVIDIA-SMI has failed'; exit 9\n");
    const std::vector<std::string> from_proc = {"NVIDIA GeForce RTX 3060", "NVIDIA Tesla T4"};
    // The two sources name different cards, so the result tells which of them was used.
    const std::vector<std::string> from_smi = {"NVIDIA A100-SXM4-40GB", "NVIDIA Tesla K80"};
    struct Case {
        const char* name;
        std::string sys, proc, smi;
        std::vector<std::string> names;
    } cases[] = {
        {"driver entries in proc, no display device", "sys-none", "proc-nvidia", "", from_proc},
        {"proc entries before nvidia-smi", "sys-none", "proc-nvidia", t.path("bin/nvidia-smi").string(), from_proc},
        {"nvidia-smi when proc has none", "sys-none", "proc-small", t.path("bin/nvidia-smi").string(), from_smi},
        {"after a basic display adapter",
         "sys-basic",
         "proc-small",
         t.path("bin/nvidia-smi").string(),
         {"Basic Display Adapter (simpledrm)", from_smi[0], from_smi[1]}},
        {"an NVIDIA card already listed is not listed twice",
         "sys-nvidia-intel",
         "proc-nvidia",
         t.path("bin/nvidia-smi").string(),
         {"Intel AlderLake-S GT1 [UHD Graphics 770]", "NVIDIA GA106 [GeForce RTX 3060]"}},
        {"a failing nvidia-smi", "sys-none", "proc-small", t.path("bin-broken/nvidia-smi").string(), {}},
        {"no nvidia-smi", "sys-none", "proc-small", t.path("bin/none").string(), {}},
    };
    for (const auto& c : cases) {
        SysRoots r{d + c.proc, d + c.sys, {d + "pci.ids"}, c.smi};
        EXPECT_EQ(video_adapter_names(r), c.names) << c.name;
    }
    // The blanks and tabs after "Model:" are dropped and the vendor is put in front. Without a
    // Model line the result is empty.
    EXPECT_EQ(parse_nvidia_information("IRQ: 1\nModel: \t\t Quadro RTX 4000\n"), "NVIDIA Quadro RTX 4000");
    EXPECT_EQ(parse_nvidia_information("IRQ: 1\n"), "");
    EXPECT_TRUE(parse_nvidia_smi_list("No devices were found\n").empty());
}

TEST(PlatformSysinfo, GpuRenderingNeedsARenderNode) {
    // A firmware framebuffer has a card but no render node.
    for (auto [tree, present] :
         {std::pair{"sys-nvidia-intel", true}, {"sys-amd", true}, {"sys-basic", false}, {"no-such-tree", false}})
        EXPECT_EQ(gpu_rendering_available(fixture(tree)), present) << tree;
}

TEST(PlatformSysinfo, MemoryFiguresInTheWindowsUnits) {
    auto m = memory_figures(fixture("sys-basic"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->total_kib, 16568320u);
    EXPECT_EQ(m->free_kib, 8514437u);  // MemAvailable
    // Virtual memory is RAM plus swap: 16568320 + 4194300 = 20762620 KiB.
    EXPECT_EQ(m->virtual_total_kib, 16568320u + 4194300u);
    EXPECT_EQ(m->virtual_free_kib, 8514437u + 4000000u);
    // 4194300 KiB / 1024 is 4095.996, which is cut to 4095 and not rounded up. Initial and maximum
    // size are the same figure here.
    EXPECT_EQ(m->pagefile_initial_mib, 4095u);
    EXPECT_EQ(m->pagefile_max_mib, 4095u);
    // 16568320 KiB = 15.80 GB; 8514437 = 8.12; 20762620 = 19.8; 12514437 = 11.93
    auto s = memory_status_from(*m, "2025-01-02 03:04:05");
    EXPECT_EQ(s.now, "2025-01-02 03:04:05");
    // KiB are divided by 1048576 and rounded to two decimals, so 15.8008 becomes 15.8 and can be
    // compared exactly.
    EXPECT_EQ(s.p_tot, 15.8);
    EXPECT_EQ(s.p_free, 8.12);
    EXPECT_EQ(s.v_tot, 19.8);
    EXPECT_EQ(s.v_free, 11.93);
    EXPECT_EQ(s.pf_init, 4095u);
    EXPECT_EQ(s.pf_max, 4095u);
    auto zero = memory_status_from(MemoryFigures{}, "t");
    EXPECT_EQ(std::vector<double>({zero.p_tot, zero.p_free, zero.v_tot, zero.v_free}), std::vector<double>(4, 0.0));
    EXPECT_EQ(zero.pf_init + zero.pf_max, 0u);
    // Unreadable roots give no value, which callers can tell apart from figures that are zero.
    EXPECT_FALSE(memory_figures(SysRoots{"/nonexistent", "/nonexistent", {}}));
    EXPECT_FALSE(memory_status(SysRoots{"/nonexistent", "/nonexistent", {}}));
    // A date and time such as 2025-01-02 03:04:05 has 19 characters.
    EXPECT_EQ(local_time_text().size(), 19u);
}

TEST(PlatformSysinfo, CpuTimesAndUsage) {
    auto t = read_cpu_times(fixture("sys-basic"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->total, 1000u);
    EXPECT_EQ(t->busy, 200u);  // idle and iowait are not busy
    // Arguments are busy and total: 50 more busy out of 100 more in total is 50 percent.
    EXPECT_FLOAT_EQ(cpu_usage_between({200, 1000}, {250, 1100}), 50.0f);
    // No time has passed between equal readings, so the division by zero has to be avoided and 0
    // returned.
    EXPECT_FLOAT_EQ(cpu_usage_between({200, 1000}, {200, 1000}), 0.0f);
    // Counters that went backwards give 0 as well, not a negative or wrapped share.
    EXPECT_FLOAT_EQ(cpu_usage_between({200, 1000}, {100, 900}), 0.0f);
}

TEST(PlatformSysinfo, GpuLoadFromBusyPercent) {
    EXPECT_EQ(gpu_load_percent(fixture("sys-amd"), false), 37u);
    EXPECT_EQ(gpu_load_percent(fixture("sys-nvidia-intel"), false), 0u);
}

// A process in another network namespace (a container, a sandbox), or one whose namespace
// cannot be read, is marked: a server it runs is not on our loopback. So is another user's.
TEST(PlatformSysinfo, ProcessesOfAnotherNetworkNamespaceOrUserAreMarked) {
    kltest::TempTree t;
    auto proc = t.dir("proc");
    std::filesystem::create_directories(proc / "self" / "ns");
    // The link's target does not exist; the namespace is told by the link's text, so the reader
    // must read the link and not follow it. This one under self is what the others are compared
    // with.
    std::filesystem::create_symlink("net:[4026531840]", proc / "self" / "ns" / "net");
    struct Case {
        int pid;
        // Without a value no ns link is made, which stands for a namespace that cannot be read.
        std::optional<std::string> net;
        bool shares;
        bool other_user = false;
    };
    std::vector<Case> cases = {
        {10, "net:[4026531840]", true}, {11, "net:[4026532999]", false}, {12, std::nullopt, false}};
    if (::geteuid() == 0) cases.push_back({13, "net:[4026531840]", true, true});  // chown needs root
    for (const auto& c : cases) {
        auto dir = t.dir("proc/" + std::to_string(c.pid));
        // The length of 16 counts both NULs: 7 + 1 + 7 + 1. Without it the string would end after
        // python3.
        t.write("proc/" + std::to_string(c.pid) + "/cmdline", std::string("python3\0main.py\0", 16));
        if (c.net) {
            std::filesystem::create_directories(dir / "ns");
            std::filesystem::create_symlink(*c.net, dir / "ns" / "net");
        }
        if (c.other_user) {
            // The owner of the pid folder decides whose process it is; 65534 is customarily the
            // user nobody.
            ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        }
    }
    auto records = list_processes(SysRoots{proc.string(), t.path("sys").string(), {}});
    // The self folder is in the same tree but is not a pid, so it must not add a record.
    ASSERT_EQ(records.size(), cases.size());
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].pid, cases[i].pid);
        EXPECT_EQ(records[i].shares_network, cases[i].shares) << cases[i].pid;
        EXPECT_EQ(records[i].own_user, !cases[i].other_user) << cases[i].pid;
    }
}
