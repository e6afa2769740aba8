/*
 * Finds the Python interpreter that ComfyUI is to run with. A path set in the user's config comes
 * first; otherwise fixed install places, running processes and the system's own lookup are tried
 * in numbered steps. The interpreter found is used to ask app.py about its ComfyUI, and an
 * interpreter named in that answer is preferred. Only when nothing is found is the user asked to
 * start ComfyUI, after which the processes are polled. System access goes through
 * PythonSearchHooks, and paths that another user can change are passed over.
 */
#include "core/env/python_finder.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/env/comfyui_query.h"
#include "core/env/folders.h"
#include "core/platform/dialogs.h"
#include "core/platform/files.h"
#include "core/platform/paths.h"
#include "core/platform/powershell_output.h"
#include "core/platform/process.h"
#include "core/platform/text.h"
#include "core/util/log.h"

namespace fs = std::filesystem;

namespace kl::env {

const char* const kFirstRunTitle = "【要確認】ComfyUI の起動が必要です";
const char* const kFirstRunText =
    "本アプリの実行に必要な Python または ComfyUI が検出されませんでした。\n\n"
    "旧ポータブル版（ComfyUI_windows_portable）をお使いの場合は、\n"
    "このメッセージを表示したまま、普段お使いの ComfyUI（run_nvidia_gpu.bat 等）を起動してください。\n\n"
    "ComfyUIのウィンドウが表示されたら [OK] を押してください。\n"
    "自動的にプロセスを検知して連携します。\n\n"
    "※次回からは、ComfyUIがバックグラウンドで自動起動します。";

// Both the search and the dialog run through these hooks, so a caller of the _with functions can
// replace each outside effect, the one-second sleeps included.
PythonSearchHooks default_python_hooks() {
    PythonSearchHooks h;
    h.present = present;
    h.where_python = platform::where_python_output;
    h.scan = find_comfy_processes;
    h.ask_user = [] { return platform::show_confirm_topmost(kFirstRunTitle, kFirstRunText); };
    h.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    h.ask_comfyui = ask_comfyui_folder;
    h.trusted = platform::only_we_can_change;
    return h;
}

namespace {
// Present, and changeable by no other user: what another user can change would run as us.
bool usable_path(const PythonSearchHooks& h, const fs::path& p) {
    // Presence is tested first so that the many places that do not exist stay silent; only a path
    // that exists and is refused leaves a log line.
    if (!h.present(p)) return false;
    if (h.trusted(p)) return true;
    log::companion(refused_path_text(p));
    return false;
}
}  // namespace

// Callers put their own words in front, such as the installer's failure prefix, so the text has to
// read on from them.
std::string refused_path_text(const fs::path& p) {
    return "他のユーザーが変更できるため使用しません "
           "(このファイル、上位のフォルダー、またはリンク先が自分のものでないか、"
           "他のユーザーが書き込めます): " +
           strip_verbatim_prefix(p);
}

// The list order is the search order within a step, and the step numbers let found_python run
// other lookups between groups. Step 3 is absent because it is the system's own lookup, which has
// no fixed path. Nothing is checked for presence here.
std::vector<Candidate> python_candidates(const fs::path& root) {
    std::vector<Candidate> out;
    out.push_back({2, platform::embedded_python(root)});
    // The empty path is a marker: found_python scans the processes when it meets one. It stands
    // after the embedded Python, so that one wins over a running ComfyUI.
    out.push_back({2, fs::path()});  // a running ComfyUI's interpreter
    if (auto profile = platform::user_profile_dir()) {
        fs::path u = *profile;
        out.push_back({4, platform::installed_python(u / "anaconda3")});
        out.push_back({4, platform::installed_python(u / "miniconda3")});
        for (const char* v : {"Python310", "Python311", "Python312", "Python313"})
            out.push_back({4, platform::installed_python(platform::user_programs_dir(u) / "Python" / v)});
    }
    if (auto lad = platform::local_app_data_dir()) {
        fs::path l = *lad;
        fs::path installs = l / "Comfy-Desktop" / "ComfyUI-Installs";
        out.push_back({5, platform::venv_python(installs / "ComfyUI" / "ComfyUI" / ".venv")});
        out.push_back({5, platform::venv_python(installs / "ComfyUI" / ".venv")});
        out.push_back({5, platform::embedded_python(l / "Programs" / "ComfyUI")});
        out.push_back({5, platform::embedded_python(l / "Programs" / "ComfyUI" / "resources" / "app")});
        std::error_code ec;
        // The error code forms keep a missing or unreadable folder from throwing; the loop then
        // just ends, and the candidates gathered so far stay. The order of the entries is up to
        // the file system.
        for (fs::directory_iterator it(installs, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code e2;
            if (!it->is_directory(e2) || e2) continue;
            fs::path e = it->path();
            out.push_back({5, platform::venv_python(e / ".venv")});
            out.push_back({5, platform::venv_python(e / "ComfyUI" / ".venv")});
            out.push_back({5, platform::venv_python(e / "ComfyUI" / "ComfyUI" / ".venv")});
        }
    }
    for (const auto& place : platform::portable_package_places()) out.push_back({6, platform::embedded_python(place)});
    if (auto profile = platform::user_profile_dir()) {
        fs::path u = *profile;
        out.push_back({6, platform::embedded_python(u / "Desktop" / "ComfyUI_windows_portable")});
        out.push_back({6, platform::embedded_python(u / "Downloads" / "ComfyUI_windows_portable")});
        out.push_back({6, platform::embedded_python(u / "Desktop" / "ComfyUI")});
    }
    return out;
}

// Gives the first line that passes is_present, in the order of the output. Paths under WindowsApps
// are skipped because Windows keeps stubs there that may open the Store instead of running Python.
std::optional<std::string> pick_where_line(const std::string& output,
                                           const std::function<bool(const fs::path&)>& is_present) {
    std::istringstream in(platform::lossy_utf8(output));
    std::string line;
    while (std::getline(in, line)) {
        std::string t = platform::trim(line);
        if (t.empty() || t.find("WindowsApps") != std::string::npos) continue;
        if (is_present(t)) return t;
    }
    return std::nullopt;
}

// Removes every q at both ends and none inside; a text made only of q becomes empty.
static std::string strip_chars(std::string s, char q) {
    size_t a = 0, b = s.size();
    while (a < b && s[a] == q) ++a;
    while (b > a && s[b - 1] == q) --b;
    return s.substr(a, b - a);
}

// Takes the first usable interpreter in record order. A command line must mention main.py or
// comfy, and must not mention powershell, app.py or detect, so app.py is not taken for ComfyUI
// even when its folder has comfy in its name. For "/opt/venv/bin/python main.py" the executable is
// tried first, then the pieces of the command line.
std::optional<std::string> pick_comfy_interpreter(const std::vector<platform::ProcessRecord>& records,
                                                  const std::function<bool(const fs::path&)>& is_present) {
    auto usable = [&](const std::string& p) {
        // Only absolute paths: a relative piece of another process's command line means
        // nothing in our own folder.
        return !p.empty() && fs::path(p).is_absolute() && platform::is_python_name(p) && is_present(p);
    };
    for (const auto& r : records) {
        std::string lower = platform::ascii_lower(r.command_line);
        bool looks = lower.find("main.py") != std::string::npos || lower.find("comfy") != std::string::npos;
        bool excluded = lower.find("powershell") != std::string::npos || lower.find("app.py") != std::string::npos ||
                        lower.find("detect") != std::string::npos;
        if (!looks || excluded) continue;
        if (usable(r.executable)) return strip_verbatim_prefix(r.executable);
        for (const auto& piece : platform::split_unicode_ws(r.command_line)) {
            // Double quotes go first, then single ones, so "'/usr/bin/python3'" is reduced to the
            // bare path.
            std::string p = strip_chars(strip_chars(piece, '"'), '\'');
            if (usable(p)) return strip_verbatim_prefix(p);
        }
    }
    return std::nullopt;
}

std::vector<platform::ProcessRecord> parse_process_records_json(const std::string& text) {
    return platform::windows_form::parse_process_output(true, text);
}

std::optional<std::string> find_comfy_processes() {
    auto records = platform::list_processes();
    // A ComfyUI behind another loopback (a container, a test's network namespace) is not
    // the one this program talks to; another user's is not ours to run.
    std::erase_if(records, [](const platform::ProcessRecord& r) { return !r.shares_network || !r.own_user; });
    return pick_comfy_interpreter(records,
                                  [](const fs::path& p) { return present(p) && platform::only_we_can_change(p); });
}

// A missing file, broken JSON, a wrong type or an unusable path all give nothing, and the search
// goes on as if no path were set. The text is returned as written in the file; find_python and
// find_python_with strip the verbatim prefix.
static std::optional<std::string> custom_python_path(const PythonSearchHooks& h) {
    auto profile = platform::user_profile_dir();
    if (!profile) return std::nullopt;
    fs::path cfg = fs::path(*profile) / ".kq7-studio" / "config.json";
    if (!h.present(cfg)) return std::nullopt;
    std::ifstream f(cfg, std::ios::binary);
    if (!f) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(f)), {});
    // The false argument turns exceptions off; bad JSON comes back as a discarded value instead.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto it = j.find("custom_python_path");
    if (it == j.end() || !it->is_string()) return std::nullopt;
    std::string p = it->get<std::string>();
    if (p.empty() || !usable_path(h, p)) return std::nullopt;
    return p;
}

namespace {
// Any interpreter the search finds without asking the user: the one to ask app.py with,
// and the one to use when ComfyUI has no environment of its own.
std::optional<std::string> found_python(const fs::path& root, const PythonSearchHooks& h) {
    auto candidates = python_candidates(root);
    // Runs the candidates whose step lies between from and to, both included, and stops at the
    // first hit, so later places are not even looked at.
    auto try_steps = [&](int from, int to) -> std::optional<std::string> {
        for (const auto& c : candidates) {
            if (c.step < from || c.step > to) continue;
            if (c.path.empty()) {
                if (auto p = h.scan()) return *p;
            } else if (usable_path(h, c.path)) {
                return strip_verbatim_prefix(c.path);
            }
        }
        return std::nullopt;
    };
    // Step 2 goes before the system's lookup, so a Python that belongs to ComfyUI wins over a
    // general one on the PATH.
    if (auto p = try_steps(2, 2)) return *p;
    if (auto out = h.where_python()) {
        if (auto p = pick_where_line(*out, [&](const fs::path& p) { return usable_path(h, p); }))
            return strip_verbatim_prefix(*p);
    }
    if (auto p = try_steps(4, 5)) return *p;
    std::optional<std::string> old = try_steps(6, 6);
    // The processes are scanned a second time, after the scan in step 2, as the last resort before
    // the caller turns to the user.
    if (!old) old = h.scan();
    if (old) log::companion("旧ポータブル版 ComfyUI の Python を検出: " + *old);
    return old;
}
}  // namespace

// An interpreter is needed to run app.py at all, so without one the question is not asked and
// answer stays empty. The interpreter here is only the one to ask with; python_from decides which
// one is used in the end.
ComfyUIFinding find_comfyui_with(const fs::path& root, const PythonSearchHooks& h) {
    ComfyUIFinding f;
    f.interpreter = custom_python_path(h);
    if (!f.interpreter) f.interpreter = found_python(root, h);
    if (f.interpreter) f.answer = h.ask_comfyui(root, *f.interpreter);
    // app.py's folder and interpreter are run and written to as ours: one that another user
    // can change is not taken (the program then goes on as without a ComfyUI folder).
    if (f.answer && f.answer->folder && !h.trusted(*f.answer->folder)) {
        // Logged before the reset below, which clears the path the message needs.
        log::companion("ComfyUI のフォルダーを" + refused_path_text(*f.answer->folder));
        // The interpreter goes together with its folder, so python_from falls back to the one
        // found by the search. The answer itself stays set, so callers have to test folder as
        // well, as the installer's find_comfyui does.
        f.answer->folder.reset();
        f.answer->python.reset();
    }
    return f;
}

namespace {
// Without an interpreter in found this blocks: first on the dialog, then while polling.
std::string python_from(const ComfyUIFinding& found, const PythonSearchHooks& h) {
    if (found.interpreter) {
        // ComfyUI runs only with the packages of its own environment: app.py names it.
        if (const auto& a = found.answer; a && a->python && usable_path(h, *a->python))
            return strip_verbatim_prefix(*a->python);
        return *found.interpreter;
    }
    log::companion("ComfyUI未検出: 初回起動ダイアログを表示します...");
    if (h.ask_user()) {
        log::companion("ダイアログでOKが押されました。ComfyUI プロセスの検知を試行します...");
        // Each try sleeps first, giving a ComfyUI just started time to appear. 15 tries make about
        // 15 seconds plus the time of the scans.
        for (int n = 1; n <= 15; ++n) {
            h.sleep(std::chrono::seconds(1));
            if (auto p = h.scan()) {
                log::companion("起動中プロセスの検知に成功しました (試行 " + std::to_string(n) + " 回目): " + *p);
                return *p;
            }
        }
        log::companion("待機時間内に ComfyUI プロセスが検出されませんでした。");
    } else {
        log::companion("ユーザーによってキャンセルされました。");
    }
    // Reached both after a cancel and after the last try, so the caller gets a text in every case
    // and no error.
    return platform::kFallbackPython;
}
}  // namespace

std::string find_python_with(const fs::path& root, const PythonSearchHooks& h) {
    // Checked ahead of python_from, which would otherwise prefer the interpreter app.py names over
    // the one the user set.
    if (auto p = custom_python_path(h)) return strip_verbatim_prefix(*p);
    return python_from(find_comfyui_with(root, h), h);
}

std::optional<ComfyUIAnswer> current_comfyui(const fs::path& root) { return comfyui_query().get(root).answer; }

// Follows the same order as find_python_with but takes the finding from comfyui_query(), as
// current_comfyui does; a change to the order belongs in both.
std::string find_python(const fs::path& root) {
    PythonSearchHooks h = default_python_hooks();
    if (auto p = custom_python_path(h)) return strip_verbatim_prefix(*p);
    return python_from(comfyui_query().get(root), h);
}

}  // namespace kl::env
