/*
 * Builds the table of commands that start model downloads, report their progress and read or
 * change the model catalogue. Both starting commands take the process-wide lease, fill a
 * DownloadRequest and pass the two to parallel_download. download_model hands that call to a task
 * and answers at once, while start_qwen_download stays until the download ends and returns its
 * result. Progress is read from the one shared record, so it can be asked for while either kind of
 * download runs.
 */
#include "core/downloader/download_commands.h"

#include "core/downloader/model_names.h"
#include "core/env/folders.h"
#include "core/runtime/llm_control.h"
#include "core/runtime/services.h"
#include "core/runtime/task_runner.h"
#include "core/util/log.h"

namespace kl::downloader {

using dispatch::Args;
using dispatch::Err;
using dispatch::Ok;
using dispatch::Reply;
using dispatch::Services;
using json = nlohmann::json;

namespace {
json answer(bool success, const std::string& message) { return json{{"success", success}, {"message", message}}; }

// The closure copies the llm pointer instead of referring to s, since a spawned download can run
// on after the handler has returned. Whatever app and llm point to must therefore outlive the
// download.
DownloadEnv env_for(const Services& s, const CommandSetup& setup) {
    DownloadEnv e;
    e.app = s.app;
    LlmControl* llm = s.llm;
    e.start_llm = [llm] {
        if (llm) llm->start_in_background();
    };
    e.getenv = setup.getenv;
    e.timings = setup.timings;
    return e;
}

// The cast drops the high 32 bits, so 4294967296 would become 0. The argument has to be declared
// U32 in the command's args to keep values in range.
std::optional<std::uint32_t> opt_u32(const Args& a, const char* key) {
    if (!a.has(key)) return std::nullopt;
    return static_cast<std::uint32_t>(a.get(key).get<std::uint64_t>());
}
}  // namespace

dispatch::CommandTable download_commands(CommandSetup setup) {
    using enum dispatch::ArgType;
    using enum dispatch::ExecClass;
    // Defaults must be in place before the handlers below copy setup. The folders are stored as
    // functions and called inside the handlers, so a path is worked out when a command runs, not
    // when the table is built.
    if (!setup.models_dir) setup.models_dir = [] { return env::comfyui_models_dir(); };
    if (!setup.text_encoders_dir) setup.text_encoders_dir = [] { return env::text_encoders_dir(); };
    if (!setup.catalogue_folders) setup.catalogue_folders = program_catalogue_folders;
    if (setup.qwen_url.empty()) setup.qwen_url = kQwenDefaultUrl;

    // One handler serves both progress commands, because only one download runs at a time and
    // there is a single record.
    auto progress = [](const Args&, Services&) -> Reply { return Ok{to_json(download_progress_snapshot())}; };
    return {
        {.name = "download_model",
         .args = {{"filename", Text},
                  {.key = "folder", .type = Text, .optional = true},
                  {.key = "url", .type = Text, .optional = true},
                  {.key = "concurrency", .type = U64, .optional = true},
                  {.key = "maxRetries", .type = U32, .optional = true}},
         .exec = Task,
         .handler = [setup](const Args& a, Services& s) -> Reply {
             std::string filename = a.text("filename");
             std::string folder = a.opt_text("folder").value_or("diffusion_models");
             // Both names are checked before the lease is taken, so a refused name never blocks
             // another download. The folder check also guards the join below: with
             // std::filesystem, appending an absolute path replaces the base folder.
             if (auto why = unsafe_relative_name(folder))
                 return Ok{answer(false, "保存先フォルダ名が不正です (" + *why + "): " + folder)};
             if (auto why = unsafe_relative_name(filename))
                 return Ok{answer(false, "ファイル名が不正です (" + *why + "): " + filename)};
             auto url = a.opt_text("url");
             if (!url) return Ok{answer(false, "ダウンロードURLが指定されていません")};
             // Taken here and not inside the task, so that a second request is told at once that a
             // download is running.
             auto lease = try_acquire_download();
             if (!lease) return Ok{answer(false, kBusyMessage)};
             // The last field decides whether the language-model server is started afterwards. The
             // match is case-sensitive and looks anywhere in the name: "Qwen3-4B-Q4_K_M.gguf" sets
             // it, "vae/ae.safetensors" does not.
             DownloadRequest req{*url,
                                 setup.models_dir() / folder,
                                 filename,
                                 a.opt_u64("concurrency"),
                                 opt_u32(a, "maxRetries"),
                                 filename.find("Qwen3-4B") != std::string::npos};
             // A lease can only be moved, which would make the lambda impossible to copy; the
             // shared_ptr keeps it copyable. The lease is moved out when the lambda runs, so it
             // must run only once.
             auto run = [lease = std::make_shared<DownloadLease>(std::move(*lease)), req, env = env_for(s, setup)] {
                 auto r = parallel_download(std::move(*lease), req, env);
                 // The command has been answered by the time a task fails, so the error goes to
                 // the log instead of the reply.
                 if (!r) log::download("並列ダウンロードエラー: " + r.error());
             };
             // With no task runner the download runs right here, and the answer follows only after
             // it has ended.
             if (s.tasks) s.tasks->spawn(std::move(run));
             else run();
             return Ok{answer(true, "並列ダウンロードを開始しました")};
         }},
        {.name = "start_qwen_download",
         .args = {{.key = "customUrl", .type = Text, .optional = true},
                  {.key = "concurrency", .type = U64, .optional = true},
                  {.key = "maxRetries", .type = U32, .optional = true}},
         .exec = Task,
         .handler = [setup](const Args& a, Services& s) -> Reply {
             // Failures here come back as Err, unlike download_model, which answers Ok with
             // success set to false.
             auto lease = try_acquire_download();
             if (!lease) return Err{kBusyMessage};
             DownloadRequest req{a.opt_text("customUrl").value_or(setup.qwen_url),
                                 setup.text_encoders_dir(),
                                 kQwenFilename,
                                 a.opt_u64("concurrency"),
                                 opt_u32(a, "maxRetries"),
                                 true};
             auto r = parallel_download(std::move(*lease), req, env_for(s, setup));
             if (!r) return Err{r.error()};
             return Ok{nullptr};
         }},
        {.name = "get_model_download_progress", .args = {}, .exec = Main, .handler = progress},
        {.name = "get_qwen_download_progress", .args = {}, .exec = Main, .handler = progress},
        {.name = "get_models_config",
         .args = {},
         .exec = Main,
         .handler = [setup](const Args&, Services&) -> Reply {
             auto r = get_models_config(setup.catalogue_folders());
             if (!r) return Err{r.error()};
             return Ok{*r};
         }},
        {.name = "save_user_models_config",
         .args = {{"userConfig", AnyJson}},
         .exec = Main,
         .handler = [setup](const Args& a, Services&) -> Reply {
             auto r = save_user_models_config(setup.catalogue_folders().settings, a.get("userConfig"));
             if (!r) return Err{r.error()};
             return Ok{nullptr};
         }},
        {.name = "reset_user_models_config",
         .args = {},
         .exec = Main,
         .handler = [setup](const Args&, Services&) -> Reply {
             reset_user_models_config(setup.catalogue_folders().settings);
             return Ok{nullptr};
         }},
    };
}

}  // namespace kl::downloader
