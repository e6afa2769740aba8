/*
 * Answers the system queries from the text files and links under the proc and sys roots, and asks
 * nvidia-smi only where those give no NVIDIA name or no load figure. Processes and cards are
 * collected first and sorted by number, then described one by one. Details that cannot be read
 * mostly become empty texts, false or 0, so one vanished process or odd device does not spoil a
 * list. Only the memory and processor readings return errors, as they mean nothing without their
 * main line.
 */
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "core/platform/process.h"
#include "core/platform/sysinfo.h"
#include "core/platform/text.h"

namespace fs = std::filesystem;

namespace kl::platform {

namespace {

// Reads to the end of the stream without asking for a size, as files in /proc report 0. An empty
// file gives an empty text and not nullopt, which keeps kernel threads, whose cmdline is empty, in
// the process list.
std::optional<std::string> read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string trim(std::string s) {
    auto ws = [](unsigned char c) { return std::isspace(c); };
    while (!s.empty() && ws(s.back())) s.pop_back();
    size_t i = 0;
    while (i < s.size() && ws(s[i])) ++i;
    return s.substr(i);
}

// An empty text is no number, so a bare "card" is passed over before std::stoi could throw on it.
bool is_number(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

// ---------------------------------------------------------------- processes

std::vector<ProcessRecord> list_processes(const SysRoots& roots) {
    std::vector<std::pair<int, fs::path>> dirs;
    std::error_code ec;
    for (fs::directory_iterator it(roots.proc, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (is_number(name)) dirs.emplace_back(std::stoi(name), it->path());
    }
    // Directory order is not defined; comparing pids as integers puts 9 before 10.
    std::sort(dirs.begin(), dirs.end());
    std::error_code ns_ec;
    // If our own namespace link cannot be read there is nothing to compare with, and each process
    // then counts as sharing the network. Otherwise a process whose link is unreadable counts as
    // not sharing.
    const fs::path own_net = fs::read_symlink(fs::path(roots.proc) / "self" / "ns" / "net", ns_ec);
    std::vector<ProcessRecord> out;
    for (const auto& [pid, dir] : dirs) {
        auto raw = read_text(dir / "cmdline");
        if (!raw) continue;  // ended meanwhile
        ProcessRecord r;
        r.pid = pid;
        std::error_code e1;
        auto net = fs::read_symlink(dir / "ns" / "net", e1);
        r.shares_network = own_net.empty() || (!e1 && net == own_net);
        struct stat st {};
        // A process that ended since the listing fails the stat and is reported as not ours.
        r.own_user = ::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid();
        std::error_code e2;
        auto exe = fs::read_symlink(dir / "exe", e2);
        if (!e2) {
            r.executable = exe.string();
            // A replaced or deleted binary reads "<path> (deleted)".
            if (r.executable.ends_with(" (deleted)")) r.executable.resize(r.executable.size() - 10);
        }
        std::string arg;
        std::vector<std::string> args;
        // Each argument ends in a NUL, so an empty argument in the middle is kept as an empty
        // entry.
        for (char c : *raw) {
            if (c == '\0') {
                args.push_back(arg);
                arg.clear();
            } else {
                arg += c;
            }
        }
        // A process that rewrote its command line may leave the last piece without a NUL.
        if (!arg.empty()) args.push_back(arg);
        // /proc/<pid>/exe has its links resolved: a venv interpreter (bin/python3, a link
        // to the base one) would read as the base interpreter and lose the venv. The path
        // it was started by names the same file and keeps it.
        if (!r.executable.empty() && !args.empty() && args[0].find('/') != std::string::npos) {
            fs::path started = args[0];
            // A relative path was meant from the process's directory, not ours. If that directory
            // cannot be read, the resolved target stays.
            if (started.is_relative()) {
                std::error_code e3;
                fs::path cwd = fs::read_symlink(dir / "cwd", e3);
                started = e3 ? fs::path() : cwd / started;
            }
            std::error_code e4;
            // argv[0] is free text and the process may have changed directory since, so the path
            // is taken only if it leads to the same file. The normalizing is purely textual and
            // keeps links, as resolving them would lose the venv again.
            if (!started.empty() && fs::equivalent(started, r.executable, e4) && !e4)
                r.executable = started.lexically_normal().string();
        }
        for (size_t i = 0; i < args.size(); ++i) {
            if (i) r.command_line += ' ';
            bool ws = std::any_of(args[i].begin(), args[i].end(), [](unsigned char c) { return std::isspace(c); });
            // Quotes only mark where an argument with white space begins and ends. Quotes inside
            // an argument are not escaped, so the text cannot always be split back.
            r.command_line += ws ? "\"" + args[i] + "\"" : args[i];
        }
        out.push_back(std::move(r));
    }
    return out;
}

// ---------------------------------------------------------------- video adapters

namespace {

// Keys are written as sysfs gives the vendor id, "0x" and four lower-case digits, because the
// lookup compares the text exactly.
const std::map<std::string, std::string>& vendor_names() {
    static const std::map<std::string, std::string> m = {
        {"0x10de", "NVIDIA"},         {"0x1002", "AMD"},          {"0x1022", "AMD"},    {"0x8086", "Intel"},
        {"0x1af4", "Red Hat Virtio"}, {"0x15ad", "VMware"},       {"0x1234", "QEMU"},   {"0x1b36", "Red Hat QXL"},
        {"0x80ee", "VirtualBox"},     {"0x1013", "Cirrus Logic"}, {"0x102b", "Matrox"}, {"0x1a03", "ASPEED"},
        {"0x5143", "Qualcomm"},       {"0x1414", "Microsoft"},
    };
    return m;
}

bool is_firmware_framebuffer(const std::string& driver) {
    static const char* names[] = {"simpledrm", "simplefb", "efifb", "vesafb", "ofdrm", "ofdrmfb", "vga16fb"};
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return driver == n; });
}

// Device name from pci.ids: a vendor line "10de  NVIDIA Corporation" then tab-indented
// device lines "\t2503  GA106 [GeForce RTX 3060]".
std::string pci_device_name(const SysRoots& roots, const std::string& vendor, const std::string& device) {
    // sysfs writes "0x2503" where pci.ids has "2503".
    auto hex = [](std::string s) {
        if (s.rfind("0x", 0) == 0) s = s.substr(2);
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    };
    std::string v = hex(vendor), d = hex(device);
    for (const auto& file : roots.pci_ids) {
        std::ifstream f(file);
        if (!f) continue;
        std::string line;
        bool in_vendor = false;
        while (std::getline(f, line)) {
            if (line.empty() || line[0] == '#') continue;
            if (line[0] != '\t') {
                // The next unindented line ends the vendor's block. Reading on could find the same
                // device id under another vendor, where it means a different device.
                if (in_vendor) break;
                in_vendor = line.rfind(v + "  ", 0) == 0;
            } else if (in_vendor && line.size() > 1 && line[1] != '\t' && line.rfind("\t" + d + "  ", 0) == 0) {
                // Skips the tab, the id and two blanks: for "\t2503  GA106 [GeForce RTX 3060]" the
                // name starts at index 7.
                return trim(line.substr(1 + d.size() + 2));
            }
        }
        // The first file that opens decides, even when it does not list the device.
        return {};
    }
    return {};
}

}  // namespace

// A missing drm folder sets ec, so the loop does not run and the answer is false.
bool gpu_rendering_available(const SysRoots& roots) {
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(roots.sys) / "class" / "drm", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string n = it->path().filename().string();
        if (n.rfind("renderD", 0) == 0 && is_number(n.substr(7))) return true;
    }
    return false;
}

namespace {
// The brand is looked for in any letter case: "Tesla T4" becomes "NVIDIA Tesla T4", and a name
// that already has it is only trimmed. An empty name stays empty so that callers can drop it.
std::string nvidia_named(std::string name) {
    name = trim(name);
    if (name.empty() || ascii_upper(name).find("NVIDIA") != std::string::npos) return name;
    return "NVIDIA " + name;
}
}  // namespace

std::vector<std::string> parse_nvidia_smi_list(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.rfind("GPU ", 0) != 0) continue;
        auto colon = line.find(": ");
        if (colon == std::string::npos) continue;
        // The name lies between the first ": " and the last " (UUID:", so "GPU 0: NVIDIA A100
        // (UUID: GPU-1)" gives "NVIDIA A100". Without a UUID part it runs to the end of the line.
        std::string name = line.substr(colon + 2);
        if (auto uuid = name.rfind(" (UUID:"); uuid != std::string::npos) name.resize(uuid);
        name = nvidia_named(name);
        if (!name.empty()) out.push_back(name);
    }
    return out;
}

std::string parse_nvidia_information(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Model:", 0) == 0) return nvidia_named(line.substr(6));
    }
    return {};
}

std::vector<std::string> nvidia_gpu_names(const SysRoots& roots) {
    std::vector<fs::path> gpus;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(roots.proc) / "driver" / "nvidia" / "gpus", ec), end; !ec && it != end;
         it.increment(ec))
        gpus.push_back(it->path());
    std::sort(gpus.begin(), gpus.end());
    std::vector<std::string> out;
    for (const auto& g : gpus) {
        std::string name = parse_nvidia_information(read_text(g / "information").value_or(""));
        if (!name.empty()) out.push_back(name);
    }
    // The command is started only when the driver's files gave no name. If it is missing, fails or
    // exceeds ten seconds, the list stays empty.
    if (!out.empty() || roots.nvidia_smi.empty()) return out;
    auto smi = find_on_path(roots.nvidia_smi);
    if (!smi) return out;
    ProcessSpec spec;
    spec.program = *smi;
    spec.args = {"-L"};
    auto c = run_capture(spec, std::chrono::seconds(10));
    if (c && c->succeeded()) out = parse_nvidia_smi_list(c->out);
    return out;
}

std::vector<std::string> video_adapter_names(const SysRoots& roots) {
    fs::path drm = fs::path(roots.sys) / "class" / "drm";
    std::vector<std::pair<int, fs::path>> cards;
    std::error_code ec;
    for (fs::directory_iterator it(drm, ec), end; !ec && it != end; it.increment(ec)) {
        std::string n = it->path().filename().string();
        // The part after "card" must be all digits, which drops connectors such as
        // "card0-HDMI-A-1".
        if (n.rfind("card", 0) == 0 && is_number(n.substr(4))) cards.emplace_back(std::stoi(n.substr(4)), it->path());
    }
    std::sort(cards.begin(), cards.end());
    std::vector<std::string> out;
    bool nvidia_card = false;
    for (const auto& [num, card] : cards) {
        fs::path dev = card / "device";
        std::error_code e2;
        std::string driver = fs::read_symlink(dev / "driver", e2).filename().string();
        if (e2) driver.clear();
        std::string vendor = trim(read_text(dev / "vendor").value_or(""));
        std::string device = trim(read_text(dev / "device").value_or(""));
        std::string name;
        if (is_firmware_framebuffer(driver)) {
            name = "Basic Display Adapter (" + driver + ")";
        } else {
            // The name uses the best facts at hand. A known vendor gets its model, or the raw id
            // when pci.ids has none, as in "NVIDIA 0x2503". An unknown vendor falls back to the
            // model alone, then the driver with the ids, then the ids, and at last the folder
            // name.
            auto it = vendor_names().find(vendor);
            std::string model = vendor.empty() ? "" : pci_device_name(roots, vendor, device);
            if (it != vendor_names().end()) {
                name = it->second + (model.empty() ? (device.empty() ? "" : " " + device) : " " + model);
            } else if (!model.empty()) {
                name = model;
            } else if (!driver.empty()) {
                name = driver + (vendor.empty() ? "" : " " + vendor + ":" + device);
            } else if (!vendor.empty()) {
                name = vendor + ":" + device;
            } else {
                name = card.filename().string();
            }
        }
        out.push_back(name);
        // Judged by vendor id and not by name, so an NVIDIA card driven by a firmware framebuffer
        // also counts and is not listed a second time from the driver.
        if (vendor == "0x10de") nvidia_card = true;
    }
    if (!nvidia_card)
        for (auto& n : nvidia_gpu_names(roots)) out.push_back(std::move(n));
    return out;
}

// ---------------------------------------------------------------- memory

Result<MemoryFigures> memory_figures(const SysRoots& roots) {
    auto text = read_text(fs::path(roots.proc) / "meminfo");
    if (!text) return make_error("cannot read " + roots.proc + "/meminfo");
    std::map<std::string, std::uint64_t> kv;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string v = trim(line.substr(colon + 1));
        std::uint64_t n = 0;
        // Parsing stops at the blank before the unit: "16303428 kB" gives 16303428. A value that
        // is no number stays 0.
        std::from_chars(v.data(), v.data() + v.size(), n);
        kv[line.substr(0, colon)] = n;
    }
    if (!kv.count("MemTotal")) return make_error("no MemTotal in " + roots.proc + "/meminfo");
    MemoryFigures m;
    m.total_kib = kv["MemTotal"];
    // Indexing the map yields 0 for an absent key, so a system without swap lines simply adds
    // nothing to the virtual figures.
    m.free_kib = kv.count("MemAvailable") ? kv["MemAvailable"] : kv["MemFree"];
    m.virtual_total_kib = m.total_kib + kv["SwapTotal"];
    m.virtual_free_kib = m.free_kib + kv["SwapFree"];
    // /proc/swaps: a header line, then "Filename Type Size(KiB) Used Priority".
    if (auto swaps = read_text(fs::path(roots.proc) / "swaps")) {
        std::istringstream s(*swaps);
        // Drops the header. Only the next line is used, and without one both sizes stay 0.
        std::getline(s, line);
        if (std::getline(s, line)) {
            std::istringstream f(line);
            std::string file, type;
            std::uint64_t size_kib = 0;
            // Whole MiB, rounded down: 2097148 KiB gives 2047.
            if (f >> file >> type >> size_kib) m.pagefile_initial_mib = m.pagefile_max_mib = size_kib / 1024;
        }
    }
    return m;
}

Result<MemoryStatus> memory_status(const SysRoots& roots) {
    auto m = memory_figures(roots);
    if (!m) return make_error(m.error());
    return memory_status_from(*m, local_time_text());
}

std::string local_time_text() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills our own tm, so calls from several threads do not share a buffer.
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// ---------------------------------------------------------------- processor

Result<CpuTimes> read_cpu_times(const SysRoots& roots) {
    auto text = read_text(fs::path(roots.proc) / "stat");
    if (!text) return make_error("cannot read " + roots.proc + "/stat");
    std::istringstream in(*text);
    std::string label;
    in >> label;
    // The first line sums all processors; the "cpu0", "cpu1" lines after it are not read.
    if (label != "cpu") return make_error("no cpu line in " + roots.proc + "/stat");
    // user nice system idle iowait irq softirq steal (guest figures are inside user/nice)
    std::uint64_t v[8] = {};
    int n = 0;
    while (n < 8 && in >> v[n]) ++n;
    // The idle figure is the fourth, so fewer than four values cannot be split into busy and idle.
    if (n < 4) return make_error("short cpu line in " + roots.proc + "/stat");
    CpuTimes t;
    for (int i = 0; i < n; ++i) t.total += v[i];
    // Waiting for I/O counts as idle where the kernel reports it: "cpu 100 0 50 800 50" has total
    // 1000 and busy 1000 - 800 - 50 = 150.
    t.busy = t.total - v[3] - (n > 4 ? v[4] : 0);
    return t;
}

// ---------------------------------------------------------------- graphics load

std::uint64_t gpu_load_percent(const SysRoots& roots, bool allow_nvidia_smi) {
    long best = 0;
    // Tells a card that reports 0 percent from no report at all; only the latter leads to
    // nvidia-smi.
    bool any = false;
    fs::path drm = fs::path(roots.sys) / "class" / "drm";
    std::error_code ec;
    for (fs::directory_iterator it(drm, ec), end; !ec && it != end; it.increment(ec)) {
        std::string n = it->path().filename().string();
        if (n.rfind("card", 0) != 0 || !is_number(n.substr(4))) continue;
        auto t = read_text(it->path() / "device" / "gpu_busy_percent");
        if (!t) continue;
        std::string s = trim(*t);
        long v = 0;
        auto [p, e] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (e == std::errc() && p == s.data() + s.size()) {
            any = true;
            best = std::max(best, v);
        }
    }
    if (!any && allow_nvidia_smi && find_on_path("nvidia-smi")) {
        ProcessSpec spec;
        spec.program = "nvidia-smi";
        spec.args = {"--query-gpu=utilization.gpu", "--format=csv,noheader,nounits"};
        auto c = run_capture(spec, std::chrono::seconds(5));
        if (c && c->succeeded()) {
            std::istringstream in(c->out);
            std::string line;
            while (std::getline(in, line)) {
                std::string s = trim(line);
                long v = 0;
                auto [p, e] = std::from_chars(s.data(), s.data() + s.size(), v);
                // The output has one line per GPU. A line that is not entirely a number is passed
                // over, and the highest of the rest is kept.
                if (e == std::errc() && p == s.data() + s.size()) best = std::max(best, v);
            }
        }
    }
    return static_cast<std::uint64_t>(std::max(best, 0L));
}

int usable_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call fails when the kernel's processor mask is larger than cpu_set_t; the count of
    // online processors then stands in, or 1 if that is unknown too.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace kl::platform
