// The download and catalogue commands through the dispatcher.
#include "core/downloader/download_commands.h"

#include <gtest/gtest.h>

#include <future>

#include "../support/native/faulty_file_server.h"
#include "../support/native/recording_app.h"
#include "../support/native/temp_profile.h"
#include "core/dispatch/dispatcher.h"
#include "core/downloader/catalogue.h"
#include "core/downloader/progress.h"
#include "core/platform/paths.h"
#include "core/runtime/llm_control.h"
#include "core/runtime/services.h"

using namespace kl;
using namespace kl::dispatch;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {
// Takes the place of the language-model control. It reports itself as not running and only counts
// the start requests, so a test can tell from starts whether a finished download asked for the
// server. The counter is atomic because a download may run on a background task.
struct CountingLlm : LlmControl {
    std::atomic<int> starts{0};
    bool is_running() override { return false; }
    void start_in_background() override { ++starts; }
    void stop() override {}
};

// One reply in two forms. value is a plain json, which sorts its keys, so comparing it ignores
// member order; text is dumped from the ordered reply before that conversion and is the one to use
// when order matters.
struct Answer {
    bool ok;
    json value;
    std::string text;  // as the page gets it
};

// The member names of the object in a reply's text, in their order.
std::vector<std::string> member_order(const std::string& text) {
    std::vector<std::string> keys;
    // ordered_json keeps the members as they stand in the text. Parsing into plain json would sort
    // them, and each order check would then compare against an alphabetical list.
    auto j = nlohmann::ordered_json::parse(text);
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    return keys;
}

// Puts a dispatcher with the download commands on top of a temporary profile. profile must stay
// declared before models and exe_dir, whose initialisers call profile.dir(). d comes after
// services and tasks, so it is destroyed before them. The lambdas in the constructor capture this,
// so a Rig must stay where it was built.
struct Rig {
    TempProfile profile;
    CountingLlm llm;
    Services services;
    TaskRunner tasks;
    std::unique_ptr<Dispatcher> d;
    fs::path models = profile.dir() / "ComfyUI" / "models";
    fs::path exe_dir = profile.dir() / "program";
    explicit Rig(std::string qwen_url = "http://127.0.0.1:9/none") {
        services.llm = &llm;
        services.tasks = &tasks;
        downloader::CommandSetup setup;
        // Short intervals and zero pauses keep the tests quick. The retry unit of 1 ms matters
        // most, since the waits are multiples of it.
        setup.timings.reporter_interval = std::chrono::milliseconds(20);
        setup.timings.retry_unit = std::chrono::milliseconds(1);
        setup.timings.placement_wait = setup.timings.rename_pause = setup.timings.cleanup_pause =
            std::chrono::milliseconds(0);
        // Each variable looks unset, so limits set in the environment of the machine running the
        // tests cannot change a result.
        setup.getenv = [](const char*) { return std::optional<std::string>(); };
        // The folder is looked up when a command asks for it, and it is only named here, not
        // created. A download into it has to make the missing folders itself.
        setup.models_dir = [this] { return models; };
        // Unlike models_dir, this one creates its folder before returning it.
        setup.text_encoders_dir = [this] {
            fs::create_directories(models / "text_encoders");
            return models / "text_encoders";
        };
        // The middle member, the resource folder, is left out, so a delivered catalogue is looked
        // for only under exe_dir. DefaultIsTakenFromTheResourceFolderFirst covers the case with
        // both.
        setup.catalogue_folders = [this] {
            return downloader::CatalogueFolders{profile.settings_dir(), std::nullopt, exe_dir};
        };
        setup.qwen_url = std::move(qwen_url);
        d = std::make_unique<Dispatcher>(services, tasks, downloader::download_commands(setup));
    }
    // Runs one command to its end and returns its reply. The handler must answer exactly once:
    // with no answer get() blocks for ever, and a second set_value throws.
    Answer call(const std::string& name, json args = json::object()) {
        // The promise is shared because std::promise cannot be copied while the callback may be,
        // and so that it lives as long as any copy of the callback.
        auto promise = std::make_shared<std::promise<Answer>>();
        d->invoke_handler(name, args, [promise](bool ok, const nlohmann::ordered_json& v) {
            promise->set_value({ok, v, v.dump()});
        });
        // The reply is taken first and the tasks are joined after it. When call returns, a
        // download started in the background has ended too, so tests may look at files, progress
        // and starts straight away.
        auto a = promise->get_future().get();
        tasks.join_all();  // the background download too
        return a;
    }
    // Writes in binary mode so line ends stay as given. The stream is a temporary, so the file is
    // flushed and closed before the next statement reads it.
    void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
};

// One file server serves the whole suite, and its request log outlives a single test. Tests that
// check for an empty log therefore use file names of their own, such as never.bin or busy2.bin.
class Commands : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server = new FaultyFileServer(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static FaultyFileServer* server;
};
FaultyFileServer* Commands::server = nullptr;

// The reply object of download_model. A refusal has the same shape with success false, so the call
// itself still counts as ok.
json answer(bool success, const std::string& message) { return json{{"success", success}, {"message", message}}; }
}  // namespace

TEST_F(Commands, DownloadModelAnswersAtOnceAndDownloadsInTheBackground) {
    Rig rig;
    // No folder is given, and the file is expected under diffusion_models below. The size 70000
    // and the number 3 in the address are passed to content() again to rebuild the expected bytes.
    auto a = rig.call("download_model",
                      {{"filename", "flux-2-klein-4b-Q4_K_M.gguf"}, {"url", server->url("flux.gguf", 70000, 3)}});
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value, answer(true, "並列ダウンロードを開始しました"));
    // The bytes are compared inside EXPECT_TRUE, so a mismatch does not print 70000 bytes of
    // binary data as EXPECT_EQ would.
    EXPECT_TRUE(TempProfile::read_file(rig.models / "diffusion_models" / "flux-2-klein-4b-Q4_K_M.gguf") ==
                FaultyFileServer::content(70000, 3));
    auto progress = rig.call("get_model_download_progress");
    EXPECT_EQ(progress.value["status"], "completed");
    // Both progress commands read the same record, whichever command started the download.
    EXPECT_EQ(progress.value, rig.call("get_qwen_download_progress").value);
    EXPECT_EQ(rig.llm.starts, 0);

    // The language-model marker is case-sensitive; a sub-folder in the name is created.
    rig.call("download_model",
             {{"filename", "Qwen3-4B-Q4_K_M.gguf"}, {"folder", "llm"}, {"url", server->url("q.gguf", 5000, 1)}});
    // starts adds up over the life of the rig: 0 after the flux file, 1 after the name with a
    // capital Q, and still 1 after the lower-case name that follows.
    EXPECT_EQ(rig.llm.starts, 1);
    rig.call("download_model",
             {{"filename", "sub/qwen3-4b.gguf"}, {"folder", "llm"}, {"url", server->url("q2.gguf", 5000, 1)}});
    EXPECT_EQ(rig.llm.starts, 1);
    // Shows that the lower-case file did arrive, so the unchanged counter comes from its name and
    // not from a failed download.
    EXPECT_TRUE(fs::exists(rig.models / "llm" / "sub" / "qwen3-4b.gguf"));
}

// The progress record lists its members in one fixed order in both events and both commands.
TEST(Progress, RecordKeepsItsMemberOrderEverywhere) {
    const std::vector<std::string> order = {"active",      "filename",         "target_folder",   "downloaded_bytes",
                                            "total_bytes", "progress_percent", "speed_formatted", "status",
                                            "retry_count", "max_retries",      "message",         "error"};
    Rig rig;
    kltest::RecordingApp app;
    rig.services.app = &app;
    // No download runs here. The record is filled by hand and published once, and the commands
    // below still return "a.gguf", so publishing also stores the record they read, outside the
    // rig.
    downloader::DownloadProgress r;
    r.active = true;
    r.filename = "a.gguf";
    r.status = "downloading";
    r.error = "x";
    downloader::publish_download_progress(&app, r);
    auto events = app.event_texts();
    // One publish sends two events, the qwen one before the model one, both with the whole record.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "qwen_download_progress");
    EXPECT_EQ(events[1].first, "model_download_progress");
    for (const auto& [name, text] : events) EXPECT_EQ(member_order(text), order) << name;
    for (const char* cmd : {"get_model_download_progress", "get_qwen_download_progress"}) {
        auto a = rig.call(cmd);
        ASSERT_TRUE(a.ok) << cmd;
        EXPECT_EQ(member_order(a.text), order) << cmd;
        EXPECT_EQ(a.value["filename"], "a.gguf") << cmd;
    }
}

TEST_F(Commands, DownloadModelRefusals) {
    Rig rig;
    const std::string url = server->url("never.bin", 1000, 1);
    // message_part need only occur somewhere in the message. A url of null must give the same
    // refusal as a missing one.
    struct Case {
        json args;
        std::string message_part;
    } cases[] = {
        {{{"filename", "x.bin"}}, "ダウンロードURLが指定されていません"},
        {{{"filename", "x.bin"}, {"url", nullptr}}, "ダウンロードURLが指定されていません"},
        {{{"filename", "x.bin"}, {"folder", "../../etc"}, {"url", url}}, "保存先フォルダ名が不正です"},
        {{{"filename", "../x.bin"}, {"url", url}}, "ファイル名が不正です"},
        {{{"filename", "/tmp/x.bin"}, {"url", url}}, "ファイル名が不正です"},
        {{{"filename", "x.bin"}, {"folder", "C:\\Windows"}, {"url", url}}, "保存先フォルダ名が不正です"},
    };
    for (const auto& c : cases) {
        auto a = rig.call("download_model", c.args);
        ASSERT_TRUE(a.ok) << c.args.dump();
        // A refused name or address is a normal reply with success false. Only arguments that
        // cannot be converted, as at the end of this test, make ok false.
        EXPECT_EQ(a.value["success"], false) << c.args.dump();
        EXPECT_NE(a.value["message"].get<std::string>().find(c.message_part), std::string::npos) << c.args.dump();
    }
    // The rows with a bad folder or file name carry a working address, so the empty log proves
    // that the names are checked before a request goes out.
    EXPECT_TRUE(server->log_for("never.bin").empty());
    // The models folder is ComfyUI/models under the profile, so "../../etc" would climb two levels
    // and land exactly here.
    EXPECT_FALSE(fs::exists(rig.profile.dir() / "etc"));
    // Arguments of the wrong type fail the call itself.
    EXPECT_FALSE(rig.call("download_model", {{"url", url}}).ok);
    // The address is missing as well, yet the call fails instead of answering with the
    // missing-address message. Arguments are thus converted before the address is looked at.
    EXPECT_FALSE(rig.call("download_model", {{"filename", "x.bin"}, {"concurrency", -1}}).ok);
}

TEST_F(Commands, SecondDownloadWhileOneRunsIsToldSo) {
    Rig rig;
    // Takes the single download slot as a running download would. The result must stay in a named
    // variable, because nothing else in the test keeps the slot or gives it back.
    auto held = downloader::try_acquire_download();
    ASSERT_TRUE(held);
    auto a = rig.call("download_model", {{"filename", "x.bin"}, {"url", server->url("busy2.bin", 1000, 1)}});
    // The two commands report the same busy text differently: download_model inside an ok reply,
    // start_qwen_download by failing the call with the bare text.
    EXPECT_EQ(a.value, answer(false, downloader::kBusyMessage));
    auto q = rig.call("start_qwen_download", {{"customUrl", server->url("busy3.bin", 1000, 1)}});
    EXPECT_FALSE(q.ok);
    EXPECT_EQ(q.value, downloader::kBusyMessage);
    EXPECT_TRUE(server->log_for("busy2.bin").empty());
    EXPECT_TRUE(server->log_for("busy3.bin").empty());
}

TEST_F(Commands, StartQwenDownloadWaitsForTheFile) {
    Rig rig;
    // 1048576 + 4096 gives 1052672 bytes, a little over 1 MiB.
    const std::uint64_t size = 1048576 + 4096;
    auto a = rig.call("start_qwen_download", {{"customUrl", server->url("qwen.gguf", size, 8)}, {"concurrency", 2u}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_TRUE(a.value.is_null());
    // The name in the address, qwen.gguf, does not decide the local name. The file is placed under
    // this fixed name in the text encoder folder.
    const fs::path placed = rig.models / "text_encoders" / "Qwen3-4B-Q4_K_M.gguf";
    EXPECT_TRUE(TempProfile::read_file(placed) == FaultyFileServer::content(size, 8));
    EXPECT_EQ(rig.llm.starts, 1);
    // Already in place: answered without a request, the server started again.
    server->get("/_clear");
    // The log had to be cleared first, since it still held the requests of the download above and
    // the next check expects none.
    ASSERT_TRUE(rig.call("start_qwen_download", {{"customUrl", server->url("qwen.gguf", size, 8)}}).ok);
    EXPECT_TRUE(server->log_for("qwen.gguf").empty());
    EXPECT_EQ(rig.call("get_qwen_download_progress").value["message"], "モデルは既に配置されています。");
    // The start is requested even when nothing was downloaded, so the count goes from 1 to 2.
    EXPECT_EQ(rig.llm.starts, 2);
    // A failure rejects the call with the download's text.
    fs::remove(placed);
    // The placed file had to be removed before this call, or it would be answered as already in
    // place and the failing address never tried. The options in the query make the server refuse
    // the file.
    auto bad =
        rig.call("start_qwen_download",
                 {{"customUrl", server->url("gone.gguf", 1000, 1, "nohead=1&rangestatus=404&fail=99&failstatus=404")}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.value, rig.call("get_qwen_download_progress").value["error"]);
}

TEST(Catalogue, MergeRules) {
    // The default layer; u below is the user's layer over it. The entries of u cover removal by
    // null, replacement, addition and an empty address.
    json d = {
        {"models", {{"a.gguf", "A"}, {"b.gguf", "B"}}},
        {"folder_map", {{"UNETLoader", {{"unet_name", "diffusion_models"}}}, {"VAELoader", {{"vae_name", "vae"}}}}}};
    json u = {{"models", {{"a.gguf", nullptr}, {"b.gguf", "B2"}, {"c.gguf", "C"}, {"d.gguf", ""}}},
              {"folder_map", {{"UNETLoader", {{"x", "y"}}}, {"VAELoader", nullptr}}}};
    // Models merge entry by entry: null removes a.gguf, B2 replaces B, c.gguf is added, and d.gguf
    // with its empty address leaves no entry.
    EXPECT_EQ(downloader::merge_models(d, u), json({{"b.gguf", "B2"}, {"c.gguf", "C"}}));
    // The folder map merges by its outer key only. The whole inner object of UNETLoader is
    // replaced, so unet_name is gone, and a null is kept as a value instead of removing the entry.
    EXPECT_EQ(downloader::merge_folder_map(d, u), json({{"UNETLoader", {{"x", "y"}}}, {"VAELoader", nullptr}}));
    json list_models = {{"models", json::array({1, 2})}};
    EXPECT_EQ(downloader::merge_models(list_models, u), json::array({1, 2})) << "a list is taken as it is";
    // With no default models the merge starts from an empty object, and the null for a.gguf then
    // has nothing to remove and adds nothing.
    EXPECT_EQ(downloader::merge_models(json::object(), u), json({{"b.gguf", "B2"}, {"c.gguf", "C"}}));
    // A layer that is not an object contributes nothing: here the user's list leaves the default
    // as it is, and below the number 5 as default leaves the user's map.
    EXPECT_EQ(downloader::merge_models(d, json::array()), d["models"]);
    EXPECT_EQ(downloader::merge_folder_map(json(5), u), u["folder_map"]);
}

TEST(Catalogue, CommandsReadCopyWriteAndReset) {
    Rig rig;
    // Nothing anywhere: empty layers.
    auto empty = rig.call("get_models_config");
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.value, json({{"default_data", json::object()},
                                 {"user_data", json::object()},
                                 {"effective_models", json::object()},
                                 {"effective_folder_map", json::object()}}));
    EXPECT_EQ(member_order(empty.text),
              (std::vector<std::string>{"default_data", "user_data", "effective_models", "effective_folder_map"}));
    // The delivered file beside the program is copied into the settings folder once.
    rig.write(rig.exe_dir / "resources" / "models.default.json", R"({"models":{"a.gguf":"A"},"x":[1]})");
    auto first = rig.call("get_models_config");
    // The member x means nothing to the merge, yet it is passed through in default_data.
    EXPECT_EQ(first.value["default_data"], json({{"models", {{"a.gguf", "A"}}}, {"x", {1}}}));
    // The four members in their fixed order; the objects inside with their keys sorted.
    EXPECT_EQ(first.text, R"({"default_data":{"models":{"a.gguf":"A"},"x":[1]},"user_data":{},)"
                          R"("effective_models":{"a.gguf":"A"},"effective_folder_map":{}})");
    EXPECT_TRUE(fs::exists(rig.profile.settings_dir() / "models.default.json"));
    rig.write(rig.exe_dir / "resources" / "models.default.json", R"({"models":{"new.gguf":"N"}})");
    // Once the copy exists in the settings folder it is the one read, so new.gguf beside the
    // program does not show up.
    EXPECT_EQ(rig.call("get_models_config").value["effective_models"], json({{"a.gguf", "A"}}))
        << "the copy is not refreshed";

    // Saving: indented, keys sorted, text as UTF-8, no line break at the end.
    auto saved = rig.call("save_user_models_config", {{"userConfig", {{"models", json::object()}}}});
    ASSERT_TRUE(saved.ok);
    EXPECT_TRUE(saved.value.is_null());
    EXPECT_EQ(TempProfile::read_file(rig.profile.settings_dir() / "models.json"), "{\n  \"models\": {}\n}");
    rig.call("save_user_models_config", {{"userConfig", {{"z", 1}, {"models", {{"b.gguf", "日本"}}}}}});
    EXPECT_EQ(TempProfile::read_file(rig.profile.settings_dir() / "models.json"),
              "{\n  \"models\": {\n    \"b.gguf\": \"日本\"\n  },\n  \"z\": 1\n}");
    // The saved layer takes effect on the next call: a.gguf comes from the copied default, b.gguf
    // from the user's file.
    EXPECT_EQ(rig.call("get_models_config").value["effective_models"], json({{"a.gguf", "A"}, {"b.gguf", "日本"}}));

    // A user layer that is not JSON counts as empty; one that cannot be read fails the call.
    rig.write(rig.profile.settings_dir() / "models.json", "{not json");
    auto broken = rig.call("get_models_config");
    ASSERT_TRUE(broken.ok);
    EXPECT_EQ(broken.value["user_data"], json::object());
    fs::remove(rig.profile.settings_dir() / "models.json");
    // A folder under the file's name exists but cannot be read as a file, whatever rights the test
    // runs with. Permission bits would not stop a root user.
    fs::create_directories(rig.profile.settings_dir() / "models.json");
    auto unreadable = rig.call("get_models_config");
    EXPECT_FALSE(unreadable.ok);
    EXPECT_EQ(unreadable.value, "Is a directory");
    EXPECT_FALSE(rig.call("save_user_models_config", {{"userConfig", 1}}).ok);
    // The folder has to go before a real file can be written under the same name. fs::remove is
    // enough because the folder is empty.
    fs::remove(rig.profile.settings_dir() / "models.json");

    rig.write(rig.profile.settings_dir() / "models.json", "{}");
    EXPECT_TRUE(rig.call("reset_user_models_config").ok);
    EXPECT_FALSE(fs::exists(rig.profile.settings_dir() / "models.json"));
    // Resetting with no user file left is a success too, so the command can be repeated.
    auto again = rig.call("reset_user_models_config");
    EXPECT_TRUE(again.ok);
    EXPECT_TRUE(again.value.is_null());
}

// The delivered default comes from the application's resource folder first, then from
// beside the executable.
TEST(Catalogue, DefaultIsTakenFromTheResourceFolderFirst) {
    struct Case {
        bool in_resources, beside_exe;
        json expected;
    } cases[] = {
        {true, true, {{"models", {{"r.gguf", "R"}}}}},
        {false, true, {{"models", {{"e.gguf", "E"}}}}},
        {true, false, {{"models", {{"r.gguf", "R"}}}}},
        {false, false, json::object()},
    };
    // Each case gets a profile of its own. With a shared one, the copy made in the settings folder
    // by the first case would answer the later ones.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.in_resources) + std::to_string(c.beside_exe));
        TempProfile profile;
        fs::path res = profile.dir() / "share" / "app", exe = profile.dir() / "bin";
        auto put = [](const fs::path& dir, const std::string& text) {
            fs::create_directories(dir / "resources");
            std::ofstream(dir / "resources" / "models.default.json", std::ios::binary) << text;
        };
        if (c.in_resources) put(res, R"({"models":{"r.gguf":"R"}})");
        if (c.beside_exe) put(exe, R"({"models":{"e.gguf":"E"}})");
        // Called directly and not through a Rig, because the Rig leaves the resource folder unset.
        auto r = downloader::get_models_config({profile.settings_dir(), res, exe});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(json((*r)["default_data"]), c.expected);
    }
    // The running program's folders: the resource folder of an installed layout.
    TempProfile home;
    // For a program at prefix/bin/app the folders are prefix/bin and prefix/share/app. The last
    // part follows the name of the executable, so it is the test program's own name here.
    auto folders = downloader::program_catalogue_folders();
    auto exe = platform::executable_path();
    ASSERT_TRUE(exe);
    EXPECT_EQ(folders.exe_dir, exe->parent_path());
    EXPECT_EQ(folders.resource_dir, exe->parent_path().parent_path() / "share" / exe->filename());
}

TEST(Catalogue, DeliveredDefaultsAreReadable) {
    // Reads the catalogue from the source tree, so an edit to the delivered file is checked here
    // directly.
    auto text = TempProfile::read_file(fs::path(KL_SOURCE_DIR) / "resources" / "models.default.json");
    auto j = json::parse(text);
    ASSERT_TRUE(j["models"].is_object());
    ASSERT_TRUE(j["folder_map"].is_object());
    // The folder map leads from a loader to its inputs and from each input to a model folder. Both
    // inputs of this loader must point to the same folder.
    EXPECT_EQ(j["folder_map"]["DualCLIPLoader"],
              json({{"clip_name1", "text_encoders"}, {"clip_name2", "text_encoders"}}));
    for (const auto& [file, url] : j["models"].items()) {
        // rfind with position 0 can match only at the very start, which makes this a starts-with
        // test.
        EXPECT_EQ(url.get<std::string>().rfind("https://", 0), 0u) << file;
        EXPECT_NE(url.get<std::string>().find("/resolve/main/"), std::string::npos) << file;
    }
    // The address is kept in two places, the catalogue and the program. Changing one without the
    // other fails here.
    EXPECT_EQ(j["models"]["Qwen3-4B-Q4_K_M.gguf"], downloader::kQwenDefaultUrl);
}
