/*
 * Downloads a file over HTTP in parallel byte ranges and can resume one that broke off.
 * parallel_download holds a process-wide lease and a per-file lock, probes size and range support,
 * plans the parts, takes up a matching resume record or makes a new temp file, and runs a thread
 * per unfinished part beside a reporter thread. The threads share a DownloadShared with positions,
 * retry counts and the abort flag by which a part that gives up stops its siblings. After the
 * joins the resume record is written once more, and the temp file moves to its final name only
 * when all bytes are held.
 */
#include "core/downloader/download.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/env/folders.h"
#include "core/platform/file_io.h"
#include "core/platform/file_lock.h"
#include "core/platform/text.h"
#include "core/util/log.h"

namespace kl::downloader {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- the right to download ----
namespace {
// True while a lease is out. It covers this process only; the file lock in parallel_download
// covers other processes.
std::atomic<bool> g_active{false};
// Set by cancel_running_download and not cleared again; CurrentDownload reads it when a download
// registers.
std::atomic<bool> g_shutdown{false};  // the program is ending: no new part starts
std::mutex g_current_mutex;
// Null when no download is registered. Read and replaced only under g_current_mutex.
std::shared_ptr<DownloadShared> g_current;  // the running download's shared state

void set_current(std::shared_ptr<DownloadShared> s) {
    std::lock_guard l(g_current_mutex);
    g_current = std::move(s);
}
}  // namespace

DownloadLease::~DownloadLease() {
    // Without held_ a lease that does not own the right would free it while another call is
    // downloading.
    if (held_) g_active.store(false);
}

std::optional<DownloadLease> try_acquire_download() {
    bool expected = false;
    // Test and set are one atomic step, so of two callers at the same moment only one gets the
    // lease.
    if (!g_active.compare_exchange_strong(expected, true)) return std::nullopt;
    return DownloadLease();
}

void cancel_running_download() {
    g_shutdown = true;
    std::lock_guard l(g_current_mutex);
    if (g_current) {
        // The two flags do different work: cancelled cuts retry waits short, while abort_flag
        // stops running transfers and keeps parts from starting another attempt.
        g_current->cancelled = true;
        g_current->abort_flag = true;
    }
}

std::optional<std::string> process_env(const char* name) {
    // A variable that is set but empty gives an empty string, not nullopt, so the settle functions
    // treat it as given.
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// ---- settling ----
std::uint32_t settle_max_retries(std::optional<std::uint32_t> given, const std::optional<std::string>& env) {
    // The request wins over the environment. An environment text that is no number or exceeds 32
    // bits gives the default, other values are clamped: "500" becomes 100, 0 becomes 1, but
    // "5000000000" becomes 10.
    std::uint64_t v = 10;
    if (given) {
        v = *given;
    } else if (env) {
        unsigned long long n = 0;
        if (!platform::parse_u64(*env, n) || n > 0xFFFFFFFFull) return 10;
        v = n;
    } else {
        return 10;
    }
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v, 1, 100));
}

// Same order of sources as for the retries. The result lies in 1 to 32, which make_plan needs
// because it divides by the part count: a given 0 becomes 1, 64 becomes 32, and unreadable
// environment text gives 8.
std::uint64_t settle_concurrency(std::optional<std::uint64_t> given, const std::optional<std::string>& env) {
    std::uint64_t v = 8;
    if (given) {
        v = *given;
    } else if (env) {
        unsigned long long n = 0;
        if (!platform::parse_u64(*env, n)) return 8;
        v = n;
    }
    return std::clamp<std::uint64_t>(v, 1, 32);
}

namespace {
// Visible ASCII and tabs only.
bool visible_ascii(const std::string& s) {
    // Bytes from 0x80 up fail whether char is signed (negative) or unsigned (above 126).
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}
// A header that is absent, holds other characters or is not a number gives nullopt, so callers
// keep the value they had.
std::optional<std::uint64_t> header_u64(const HttpHead& h, const char* name) {
    const std::string* v = h.header(name);
    if (!v || !visible_ascii(*v)) return std::nullopt;
    unsigned long long n = 0;
    if (!platform::parse_u64(platform::trim(*v), n)) return std::nullopt;
    return n;
}
// Gives the strong ETag, else the date, else an empty string. Callers take empty as unknown and
// skip the comparison, not as a mismatch.
std::string validator_of(const HttpHead& h) {
    // A weak ETag cannot be used with If-Range; Last-Modified can.
    if (const auto* e = h.header("etag"); e && !e->empty() && e->rfind("W/", 0) != 0) return *e;
    if (const auto* m = h.header("last-modified"); m && !m->empty()) return *m;
    return {};
}
}  // namespace

void read_head_answer(const HttpHead& head, Probe& p) {
    // Any other status leaves the probe untouched, and parallel_download goes on to the range
    // probe because the size is still 0.
    if (head.status < 200 || head.status > 299) return;
    if (auto n = header_u64(head, "content-length")) p.total_size = *n;
    if (const auto* ar = head.header("accept-ranges");
        ar && visible_ascii(*ar) && ar->find("bytes") != std::string::npos)
        p.ranged = true;
    if (p.validator.empty()) p.validator = validator_of(head);
}

void read_range_probe_answer(const HttpHead& head, Probe& p) {
    if (head.status == 206) {
        p.ranged = true;
        const auto* cr = head.header("content-range");
        if (cr && visible_ascii(*cr)) {
            // The total stands after the slash: "bytes 0-0/5000" gives 5000. An unknown total,
            // written "*", is no number and leaves total_size as it was.
            auto slash = cr->rfind('/');
            unsigned long long n = 0;
            if (slash != std::string::npos && platform::parse_u64(platform::trim(cr->substr(slash + 1)), n))
                p.total_size = n;
        }
    } else if (head.status >= 200 && head.status <= 299) {
        // Here the server ignored the range, so Content-Length is the size of the whole file. In a
        // 206 it would be the length of the one requested byte, which is why that branch does not
        // read it.
        if (auto n = header_u64(head, "content-length")) p.total_size = *n;
    } else {
        return;
    }
    if (p.validator.empty()) p.validator = validator_of(head);
}

// Splits the file into ranges with inclusive ends, and only when it is larger than 10485760 bytes
// and the server takes ranges. With 10485761 bytes and 8 parts, part_size rounds up to 1310721;
// the last part starts at 9175047 and is cut to end at 10485760, so it holds 1310714 bytes.
// requested_parts must be at least 1.
Plan make_plan(std::uint64_t total_size, bool ranged, std::uint64_t requested_parts) {
    Plan plan;
    plan.total_size = total_size;
    plan.part_count = (total_size > 10485760 && ranged) ? requested_parts : 1;
    plan.part_size = (total_size + plan.part_count - 1) / plan.part_count;
    for (std::uint64_t i = 0; i < plan.part_count; ++i) {
        std::uint64_t start = i * plan.part_size;
        // The zero test comes first because total_size - 1 would wrap around; an empty file yields
        // no parts.
        if (total_size == 0 || start > total_size - 1) break;
        std::uint64_t end = std::min(total_size - 1, start + plan.part_size - 1);
        // The third field is current, the next byte to write, so a new part begins with it at
        // start.
        plan.parts.push_back({plan.parts.size(), start, start, end, false});
    }
    return plan;
}

bool resume_matches(const DownloadMetadata& meta, const std::string& url, const Plan& plan,
                    const std::string& validator) {
    // The layout must agree as well as the file: a record made with another part count is not
    // resumed, since its positions belong to other ranges.
    if (meta.url != url || meta.total_size != plan.total_size || meta.parts.size() != plan.parts.size()) return false;
    // A file that changed on the server keeps neither its ETag nor its date.
    if (!meta.validator.empty() && !validator.empty() && meta.validator != validator) return false;
    for (std::size_t i = 0; i < meta.parts.size(); ++i) {
        const auto& m = meta.parts[i];
        const auto& p = plan.parts[i];
        if (m.index != i || m.start != p.start || m.end != p.end) return false;
        // current is the next byte to write, so a full part 0-999 has current 1000. Anything
        // outside start to end + 1 cannot come from a download of this range.
        if (m.current < m.start || m.current > m.end + 1) return false;
        // The flag repeats what current says; a record in which the two disagree is rejected.
        if (m.completed != (m.current > m.end)) return false;
    }
    return true;
}

// ---- one part ----
std::chrono::milliseconds retry_wait(std::uint32_t k, std::chrono::milliseconds unit) {
    // k counts from 1, and the shift needs that. The waits are 1, 2, 4 and 8 units, then 10 for
    // each further retry.
    std::uint32_t units = k >= 5 ? 10 : (1u << (k - 1));
    return unit * units;
}

namespace {
constexpr const char* kSiblingAbort = "他パートのエラーにより中断されました";
constexpr const char* kCancelled = "キャンセルされました";
// run_attempt recognises this by comparing texts, so the leading control byte keeps it apart from
// ordinary messages.
constexpr const char* kRangeDone = "\x01range-complete";  // internal: our range is in, stop reading
// Also recognised by its text: run_attempt makes an attempt fatal when the refusal equals this
// string, so check_answer must return it unaltered.
constexpr const char* kChanged = "サーバー上のファイルが変更されました。次回は最初からダウンロードします";

// Sleeps in short slices so that a program exit is not held up.
void wait_for(std::chrono::milliseconds d, const DownloadShared& s) {
    // Only cancelled ends the wait early. A sibling's abort is noticed by download_part when the
    // wait is over.
    auto until = std::chrono::steady_clock::now() + d;
    while (!s.cancelled && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
}

// The outcome of one request. ok means that bytes arrived and were flushed, not that the part is
// complete; download_part finds that out from the position.
struct Attempt {
    bool ok = false;
    bool fatal = false;  // no retry can help
    std::string error;
};

// Does the answer's head allow writing its body at `current`? An error text when not.
std::optional<std::string> check_answer(const HttpHead& h, const PartJob& job, std::uint64_t current,
                                        std::uint64_t& body_first, std::uint64_t& body_last) {
    // Retried like a connection error, since only kChanged is fatal.
    if (h.status < 200 || h.status > 299) return "HTTPステータスエラー: " + status_text(h.status);
    std::string v = validator_of(h);
    // Writing on would mix bytes of two versions of the file in one temp file.
    if (!job.validator.empty() && !v.empty() && v != job.validator) return std::string(kChanged);
    if (h.status == 206) {
        const auto* cr = h.header("content-range");
        unsigned long long a = 0, b = 0, t = 0;
        std::string spec = cr ? platform::trim(*cr) : std::string();
        bool parsed = false;
        // For a part ending at 199 of a 5000-byte file with current at 150, "bytes 150-199/5000"
        // gives a=150, b=199 and t=5000. A total of "*" is accepted as unknown; a number must
        // equal the planned size.
        if (spec.rfind("bytes ", 0) == 0) {
            std::string rest = spec.substr(6);
            auto dash = rest.find('-'), slash = rest.find('/');
            if (dash != std::string::npos && slash != std::string::npos && dash < slash) {
                std::string total = rest.substr(slash + 1);
                parsed = platform::parse_u64(rest.substr(0, dash), a) &&
                         platform::parse_u64(rest.substr(dash + 1, slash - dash - 1), b) && a <= b &&
                         (total == "*" || (platform::parse_u64(total, t) && t == job.total_size));
            }
        }
        // A later start would leave a hole, and an end past job.end would reach into the next
        // part. An end before job.end is fine: download_part asks for the rest.
        if (!parsed || a != current || b > job.end)
            return "サーバーの応答が要求した範囲と一致しません: " + (cr ? *cr : std::string("Content-Range なし"));
        body_first = a;
        body_last = b;
        return std::nullopt;
    }
    // The whole file: usable only from its first byte, and only when it is this file.
    if (current != 0) return "サーバーが範囲指定を無視しました (" + status_text(h.status) + ")";
    // Another length means another file than the one planned. A missing length passes.
    if (auto n = header_u64(h, "content-length"); n && *n != job.total_size) return std::string(kChanged);
    body_first = 0;
    // This may lie far beyond job.end, for instance for the first of several parts; on_data then
    // cuts the body at the end of the part.
    body_last = job.total_size - 1;
    return std::nullopt;
}

// Requests the bytes from current to job.end and writes them as they arrive. current is a
// reference that moves with each write, so a failed attempt keeps its progress and the next one
// goes on from there.
Attempt run_attempt(const PartJob& job, std::uint64_t& current) {
    auto& shared = *job.shared;
    // Opens the file that parallel_download has already created at full length; each attempt has
    // its own handle and writes at explicit offsets, so the parts share no file position.
    auto file = platform::WritableFile::open_existing(job.temp_file);
    if (!file) return {false, false, "ファイルオープン失敗: " + file.error()};
    std::uint64_t body_first = 0, body_last = 0, pos = 0;
    HttpClient::Stream s;
    s.headers.push_back("Range: bytes=" + std::to_string(current) + "-" + std::to_string(job.end));
    // With If-Range a server whose file has changed answers with the whole new file and status 200
    // instead of a range, and check_answer judges that answer by its validator, the position and
    // the length.
    if (!job.validator.empty()) s.headers.push_back("If-Range: " + job.validator);
    // Fills body_first and body_last and sets pos; on_data relies on all three, so the head has to
    // be judged before any body byte is written.
    s.on_head = [&](const HttpHead& h) -> std::optional<std::string> {
        auto why = check_answer(h, job, current, body_first, body_last);
        pos = body_first;
        return why;
    };
    s.should_stop = [&]() -> std::optional<std::string> {
        if (shared.abort_flag) return std::string(kCancelled);
        return std::nullopt;
    };
    s.on_data = [&](const char* data, std::size_t n) -> std::optional<std::string> {
        // Never a byte outside this part's range, and never more than the answer announced.
        std::uint64_t limit = std::min(body_last, job.end);
        if (pos + n - 1 > body_last) return "サーバーが要求より多いデータを送りました";
        std::size_t take = n;
        bool done = false;
        // Part 0-999 of a 5000-byte body sent whole: with pos 900 and n 300 the chunk would end at
        // 1199, so take is 100 and the transfer stops. If the chunk before ended exactly at 999,
        // take is 0 and this call merely stops.
        if (pos + n - 1 > limit) {
            take = static_cast<std::size_t>(limit - pos + 1);
            done = true;
        }
        if (auto w = file->write_at(pos, data, take); !w) return "ファイル書き込みエラー: " + w.error();
        pos += take;
        current = pos;
        // Stored after the write has succeeded, so a position saved for resuming never counts
        // bytes that were not written.
        shared.part_positions[job.index].store(current);
        if (done) return std::string(kRangeDone);
        return std::nullopt;
    };
    std::uint64_t before = current;
    auto err = job.client->get_stream(job.url, s);
    if (err) {
        // Stopping at the end of the range also comes back as Refused, but with kRangeDone; that
        // is a success and goes on to the flush.
        if (err->kind == StreamError::Refused && err->text != kRangeDone)
            return {false, err->text == kChanged, err->text};
        if (err->kind == StreamError::Connect) return {false, false, "HTTP接続エラー: " + err->text};
        if (err->kind == StreamError::Receive) return {false, false, "通信読み込みエラー: " + err->text};
    }
    if (auto f = file->flush(); !f) return {false, false, "フラッシュ失敗: " + f.error()};
    // An answer without any bytes has to count as a failure: download_part repeats at once after
    // ok, so it would otherwise ask for the same range without pause or limit.
    if (current == before) return {false, false, "サーバーの応答にデータがありませんでした"};
    return {true, false, {}};
}
}  // namespace

// Repeats attempts until the range is in, a sibling aborts or the retries run out. Failures are
// counted over the whole life of the part; an attempt that brings data does not reset the count.
Status download_part(const PartJob& job) {
    auto& shared = *job.shared;
    std::uint64_t current = job.first;
    for (;;) {
        // Tested before the abort flag, so a part that already has all its bytes reports success
        // even when a sibling has failed.
        if (current > job.end) return {};
        if (shared.abort_flag) return make_error(kSiblingAbort);
        Attempt a = run_attempt(job, current);
        if (a.ok) continue;  // complete, or an early clean end: ask for the rest at once
        // With max_retries 10 the first ten failures lead to a retry and the eleventh gives up.
        std::uint32_t k = ++shared.part_retries[job.index];
        if (a.fatal || k > job.max_retries) {
            std::int64_t none = -1;
            // Only the first part to give up replaces the -1, and parallel_download reports that
            // part's error. It is recorded before abort_flag goes up; otherwise a sibling stopped
            // by the flag on its last retry could be taken for the cause.
            shared.first_failed_part.compare_exchange_strong(none, static_cast<std::int64_t>(job.index));
            shared.abort_flag = true;
            if (a.fatal) return make_error(a.error);
            return make_error("パート " + std::to_string(job.index + 1) + " のダウンロードがリトライ上限 (" +
                              std::to_string(job.max_retries) + "回) に達しました: " + a.error);
        }
        shared.set_status("パート " + std::to_string(job.index + 1) + " をリトライ中 (" + std::to_string(k) + "/" +
                          std::to_string(job.max_retries) + ") - 再開位置: " + std::to_string(current / 1048576) +
                          " MB");
        wait_for(retry_wait(k, job.retry_unit), shared);
    }
}

// ---- the whole download ----
namespace {
// Keeps the application handle and the two names together, so that the records published from
// parallel_download all name the same file and folder.
struct Records {
    AppHandle* app;
    std::string filename, folder;
    // Publishes the record under this download's file and folder.
    void publish(DownloadProgress r) const {
        r.filename = filename;
        r.target_folder = folder;
        publish_download_progress(app, r);
    }
    // The final record of a file in place with all its bytes.
    void completed(std::uint64_t bytes, std::uint32_t max, std::string message) const {
        publish({.active = false,
                 .downloaded_bytes = bytes,
                 .total_bytes = bytes,
                 .progress_percent = 100.0,
                 .speed_formatted = "-",
                 .status = "completed",
                 .retry_count = 0,
                 .max_retries = max,
                 .message = std::move(message)});
    }
    // The final record of an end that leaves nothing to resume from this call.
    Status fail(std::string error, std::uint64_t done, std::uint64_t total, std::uint32_t retries,
                std::uint32_t max) const {
        return end_with_error("ダウンロードに失敗しました: ", std::move(error), done, total, retries, max);
    }
    // An end with an error: the record's message is `lead` and the error.
    Status end_with_error(std::string_view lead, std::string error, std::uint64_t done, std::uint64_t total,
                          std::uint32_t retries, std::uint32_t max) const {
        // Total is 0 for errors before the size is known; the percentage is then 0 instead of a
        // division by zero.
        double pct = total ? std::min(static_cast<double>(done) / static_cast<double>(total) * 100.0, 100.0) : 0.0;
        publish({.active = false,
                 .downloaded_bytes = done,
                 .total_bytes = total,
                 .progress_percent = pct,
                 .speed_formatted = "-",
                 .status = "error",
                 .retry_count = retries,
                 .max_retries = max,
                 .message = std::string(lead) + error,
                 .error = error});
        // The caller gets the bare error, while the published record also carries the lead. The
        // text is moved only here because the record above still needs it.
        return make_error(std::move(error));
    }
};

// Follows links, so a link to a plain file counts with the size of its target. Whatever is absent,
// unreadable or not a plain file gives 0, the same as an empty file.
std::uint64_t file_size_or_zero(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (ec || !fs::is_regular_file(st)) return 0;
    auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// A plain file at `p` itself: a link there is not ours to use, whatever it points to.
bool regular_file_here(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(p, ec)) && !ec;
}

bool link_here(const fs::path& p) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(p, ec)) && !ec;
}

// Why a download file is not used when a link holds its name: in a folder others may
// write to, someone may have pointed it at a file of ours.
std::string link_refusal(const fs::path& p) {
    return p.string() +
           " がリンクになっているため使いません "
           "(リンク先には書き込みません)。このファイルを削除してから再度お試しください。";
}

// Copies into a new sibling file and renames it, so the final name never holds a
// partial file; neither name is written through a link.
Status copy_into_place(const fs::path& from, const fs::path& to, std::uint64_t size) {
    fs::path staging = to;
    staging += ".placing";
    std::error_code ec;
    fs::remove(staging, ec);
    Status s;
    {
        // The inner block closes both files before the rename below, since a system may refuse to
        // rename an open file.
        auto out = platform::WritableFile::create_new(staging);
        std::ifstream in(from, std::ios::binary);
        if (!out) {
            s = make_error(out.error());
        } else if (!in) {
            s = make_error("cannot read " + from.string());
        } else {
            std::vector<char> buf(1 << 20);
            std::uint64_t at = 0;
            while (s && in) {
                in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
                // The last read usually falls short and sets the fail state, yet gcount still
                // tells how much arrived: 2.5 MiB come as 1, 1 and 0.5 MiB, and then the loop
                // ends.
                auto n = static_cast<std::size_t>(in.gcount());
                if (n == 0) break;
                s = out->write_at(at, buf.data(), n);
                at += n;
            }
            // A read error ends the loop just as the end of the file does; only the byte count
            // tells them apart.
            if (s && at != size) s = make_error(std::make_error_code(std::errc::io_error).message());
        }
    }
    if (s) {
        fs::rename(staging, to, ec);
        if (ec) s = make_error(ec.message());
    }
    // On any failure the staging file is removed and the target name is left as it was.
    if (!s) {
        std::error_code ignore;
        fs::remove(staging, ignore);
        return make_error("ファイルコピー失敗: " + s.error());
    }
    return {};
}

// Makes a download reachable for cancel_running_download while it is in scope; the destructor
// unregisters it on whichever return path is taken.
class CurrentDownload {
  public:
    explicit CurrentDownload(std::shared_ptr<DownloadShared> s) {
        // With both flags raised at the start, each part returns before it sends a request.
        if (g_shutdown) {
            s->cancelled = true;
            s->abort_flag = true;
        }
        set_current(std::move(s));
    }
    ~CurrentDownload() { set_current(nullptr); }
};
}  // namespace

// Succeeds only when the file stands at its final name, either found there or placed after all
// bytes came in. Each failing return publishes an error record first, and failures after the
// transfer leave the temp file and its resume record for a later call.
Status parallel_download(DownloadLease lease, const DownloadRequest& req, const DownloadEnv& env) {
    (void)lease;  // held until this call ends
    const auto& t = env.timings;
    auto getenv = env.getenv ? env.getenv : process_env;
    std::error_code ec;
    fs::create_directories(req.target_folder, ec);
    const fs::path final_path = req.target_folder / req.filename;
    fs::create_directories(final_path.parent_path(), ec);  // a name such as vae/ae.safetensors
    const fs::path temp_path = temp_file_path(req.target_folder, req.filename);
    const fs::path meta_path = resume_file_path(req.target_folder, req.filename);
    Records rec{env.app, req.filename, env::strip_verbatim_prefix(req.target_folder)};

    // One download of a file across processes: another program instance would take our
    // resume file as its own and later remove the file we placed.
    const fs::path lock_path = download_lock_path(req.target_folder, req.filename);
    auto lock = platform::FileLock::try_acquire(lock_path);
    if (!lock)
        return rec.fail("ロックファイル作成失敗: " + (link_here(lock_path) ? link_refusal(lock_path) : lock.error()), 0,
                        0, 0, req.max_retries.value_or(10));
    // An error above means that the lock could not be tried; an empty result here means that
    // someone else holds it. Once taken, it is held until this call returns, past placement and
    // cleanup.
    if (!*lock) return rec.fail(kFileBusyMessage, 0, 0, 0, req.max_retries.value_or(10));

    // A file above 1 MiB at the final name counts as the finished model and no request is sent;
    // one of exactly 1048576 bytes or less is downloaded again. The check needs the lock, because
    // it removes temp files that another instance could be writing.
    if (std::uint64_t present = file_size_or_zero(final_path); present > 1048576) {
        remove_download_temp_files(req.target_folder, req.filename, t.cleanup_pause);
        rec.completed(present, req.max_retries.value_or(10), "モデルは既に配置されています。");
        if (req.start_llm_after && env.start_llm) env.start_llm();
        return {};
    }

    std::uint32_t max_retries = settle_max_retries(req.max_retries, getenv("DOWNLOAD_MAX_RETRIES"));
    auto client = HttpClient::create(t.limits);
    if (!client) return rec.fail("HTTPクライアント初期化エラー: " + client.error(), 0, 0, 0, max_retries);
    rec.publish({.active = true,
                 .downloaded_bytes = 0,
                 .total_bytes = 0,
                 .progress_percent = 0.0,
                 .speed_formatted = "準備中...",
                 .status = "starting",
                 .retry_count = 0,
                 .max_retries = max_retries,
                 .message = "接続中... (並列ダウンロード準備)"});

    Probe probe;
    // A HEAD answer that gives a size but no Accept-Ranges leads to a single part, since the
    // second probe runs only while the size is unknown.
    if (auto h = (*client)->head(req.url)) read_head_answer(*h, probe);
    if (probe.total_size == 0)
        if (auto h = (*client)->get_head(req.url, {"Range: bytes=0-0"})) read_range_probe_answer(*h, probe);
    // Without a size there can be no ranges, no preallocation and no check for completeness.
    if (probe.total_size == 0)
        return rec.fail("ファイルサイズの取得に失敗しました。URLまたは接続環境を確認してください。", 0, 0, 0,
                        max_retries);

    std::uint64_t requested = settle_concurrency(req.concurrency, getenv("DOWNLOAD_CONCURRENCY"));
    Plan plan = make_plan(probe.total_size, probe.ranged, requested);
    const std::uint64_t total = plan.total_size;

    std::vector<DownloadPartMeta> parts;
    bool resumed = false;
    // Only our own plain files are resumed: a link at either name is someone else's.
    if (regular_file_here(temp_path)) {
        // The temp file must have the full size as well, because it gets its final length when it
        // is created; another size means that it is not the file the record describes.
        if (auto text = platform::read_whole_file(meta_path, /*follow_links=*/false))
            if (auto meta = read_download_metadata(*text); meta &&
                                                           resume_matches(*meta, req.url, plan, probe.validator) &&
                                                           file_size_or_zero(temp_path) == total) {
                // Taken from the record, not the plan: the ranges are equal, but these carry the
                // saved positions.
                parts = meta->parts;
                resumed = true;
            }
    }
    {
        // A new download makes its file anew, so nothing someone left at the name (a link
        // to a file of ours) is written to; a name we cannot clear fails here.
        if (!resumed && link_here(temp_path))
            return rec.fail("一時ファイル作成失敗: " + link_refusal(temp_path), 0, total, 0, max_retries);
        if (!resumed) fs::remove(temp_path, ec);
        // Closed again at the end of this block; the workers open handles of their own.
        auto f =
            resumed ? platform::WritableFile::open_existing(temp_path) : platform::WritableFile::create_new(temp_path);
        if (!f)
            return rec.fail("一時ファイル作成失敗: " + temp_path.string() + ": " + f.error(), 0, total, 0, max_retries);
        // The full length lets the parts write at their offsets in any order, and the resume check
        // above compares against it.
        if (!resumed)
            if (auto s = f->set_length(total); !s)
                return rec.fail("ファイルサイズ事前確保失敗: " + s.error(), 0, total, 0, max_retries);
        // A full disk shows now, not part of the way through.
        if (auto s = f->reserve(total); !s)
            return rec.fail("ディスク容量の確保に失敗しました: " + s.error(), 0, total, 0, max_retries);
    }
    // Replaces any older record. Its positions would otherwise let a later call resume over bytes
    // that the new temp file does not hold.
    if (!resumed) {
        parts = plan.parts;
        (void)save_download_metadata(meta_path, {req.url, total, parts.size(), parts, probe.validator});
    }

    std::vector<std::uint64_t> positions;
    std::vector<PartRange> ranges;
    // A resumed record without a single byte of progress is announced as a fresh download.
    bool advanced = false;
    for (const auto& p : parts) {
        positions.push_back(p.current);
        ranges.push_back({p.start, p.end});
        advanced = advanced || p.current > p.start;
    }
    // Slot i belongs to part i, which holds for resumed parts too because resume_matches demands
    // index == i.
    auto shared = std::make_shared<DownloadShared>(positions);
    shared->status_message = advanced ? "前回の続きからレジューム中..." : "高速並列ダウンロード中...";
    CurrentDownload current(shared);

    ReporterInputs ri{env.app, ranges,      req.filename, rec.folder,         req.url, probe.validator, meta_path,
                      total,   max_retries, shared,       t.reporter_interval};
    // ri is passed by reference and must outlive the thread, which is joined further down.
    std::thread reporter([&ri] { download_progress_reporter(ri); });

    // Written by its own thread and read only after the join, so it needs no lock.
    struct Worker {
        std::uint64_t index = 0;
        std::thread thread;
        Status result;
        bool crashed = false;
        std::string crash;
    };
    // Pointers keep each Worker at a fixed address while the vector grows; the running threads
    // write through it.
    std::vector<std::unique_ptr<Worker>> workers;
    for (const auto& p : parts) {
        // Parts that a resumed record shows as full need no thread.
        if (p.completed || p.current > p.end) continue;
        auto w = std::make_unique<Worker>();
        PartJob job{p.index,   p.current, p.end,       total,  req.url,     probe.validator,
                    temp_path, *client,   max_retries, shared, t.retry_unit};
        w->index = p.index;
        Worker* wp = w.get();
        w->thread = std::thread([wp, job] {
            // An exception that leaves a thread function ends the whole program, so it is turned
            // into an error of this part.
            try {
                wp->result = download_part(job);
            } catch (const std::exception& e) {
                wp->crashed = true;
                wp->crash = e.what();
            }
        });
        workers.push_back(std::move(w));
    }
    std::vector<std::pair<std::uint64_t, std::string>> errors;  // in start order
    for (auto& w : workers) {
        w->thread.join();
        if (w->crashed) errors.emplace_back(w->index, "タスクエラー: " + w->crash);
        else if (!w->result) errors.emplace_back(w->index, w->result.error());
    }
    // The part that stopped the others tells the cause; the siblings' texts only echo it.
    std::optional<std::string> first_error;
    for (const auto& [index, text] : errors)
        if (static_cast<std::int64_t>(index) == shared->first_failed_part.load()) first_error = text;
    // Applies when no part recorded itself as the cause, as after a crashed worker or a cancel.
    if (!first_error && !errors.empty()) first_error = errors.front().second;
    // Reached when the parts had nothing left to report, for example when all were full as the
    // program began to exit. The temp file then stays, and a later matching call has nothing to
    // fetch and places it.
    if (shared->cancelled && !first_error) first_error = "アプリケーションの終了により中断されました";
    // Raised after success too: the workers are gone by now, so only the reporter is left to see
    // it before the join.
    shared->abort_flag = true;
    reporter.join();

    // The reporter was given the same meta_path, so this last record is written only after it has
    // ended.
    DownloadMetadata final_meta{req.url, total, parts.size(), {}, probe.validator};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::uint64_t cur = shared->part_positions[i].load();
        positions[i] = cur;
        // completed is derived from the position, which keeps the rule that resume_matches checks.
        final_meta.parts.push_back({i, parts[i].start, cur, parts[i].end, cur > parts[i].end});
    }
    (void)save_download_metadata(meta_path, final_meta);
    const std::uint64_t held = bytes_held(ranges, positions, total);
    const std::uint32_t retries = shared->max_retry_count();

    if (first_error)
        return rec.end_with_error("ダウンロード一時中断 (次回続きから再開可能): ", *first_error, held, total, retries,
                                  max_retries);
    if (held != total)  // never place a file with holes
        return rec.fail("ダウンロードしたデータが不足しています (" + std::to_string(held) + " / " +
                            std::to_string(total) + " バイト)",
                        held, total, retries, max_retries);

    std::this_thread::sleep_for(t.placement_wait);
    // What may still stand here is a file too small to count as the model.
    fs::remove(final_path, ec);
    std::error_code rename_ec;
    bool renamed = false;
    // Up to ten tries with nine pauses; none follows the last try.
    for (int attempt = 1; attempt <= 10 && !renamed; ++attempt) {
        fs::rename(temp_path, final_path, rename_ec);
        renamed = !rename_ec;
        if (!renamed && attempt < 10) std::this_thread::sleep_for(t.rename_pause);
    }
    if (!renamed) {
        log::file("rename リトライ上限到達 (10回): " + rename_ec.message() + "。copy + remove を試みます。");
        // Passing total makes the copy fail when it comes out short, so the fallback keeps the
        // rule that only a full file is placed.
        if (auto c = copy_into_place(temp_path, final_path, total); !c)
            return rec.fail("最終配置リネーム失敗: " + c.error(), held, total, retries, max_retries);
        fs::remove(temp_path, ec);
    }
    remove_download_temp_files(req.target_folder, req.filename, t.cleanup_pause);
    // Published once the file has its final name and the cleanup has run, and before start_llm,
    // which may need the file.
    rec.completed(total, max_retries, "モデルのダウンロードと配置が正常に完了しました！");
    if (req.start_llm_after && env.start_llm) env.start_llm();
    return {};
}

}  // namespace kl::downloader
