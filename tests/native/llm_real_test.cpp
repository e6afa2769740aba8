// The language-model server with the real llama-server and a tiny model of random weights
// (Qwen3's vocabulary and chat template, gibberish replies), found beside the repository
// as ../shared/llama-real or where KL_LLAMA_REAL points.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "../support/native/core_rig.h"
#include "../support/native/fake_llama.h"
#include "../support/native/ports.h"
#include "../support/native/recording_app.h"
#include "../support/native/temp_profile.h"
#include "../support/native/temp_tree.h"
#include "core/llm/llama_server.h"
#include "core/llm/loopback_http.h"
#include "core/llm/prompt_service.h"
#include "core/platform/process.h"
#include "core/settings/settings_commands.h"

using namespace kl::llm;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

fs::path real_dir() {
    if (const char* d = std::getenv("KL_LLAMA_REAL"); d && *d) return d;
    return fs::path(KL_SOURCE_DIR) / ".." / "shared" / "llama-real";
}

// A base folder holding the real builds and the tiny model under the model file's name.
// The builds are copies: the clean-up before a start ends every process running a
// build's resolved path, which must not reach servers started from the shared folder.
struct RealSetup {
    kltest::TempTree tree;
    fs::path real = real_dir();
    // Short, repeatable replies. A random model never ends a reply by itself: eight slots
    // of 512 tokens end it early. Its gibberish sometimes fails the server's own reply
    // parsing (500): greedy picking makes each prompt's reply the same every time, and
    // the prompts below are ones whose replies pass. One thread: more would only wait on
    // each other on a busy test machine.
    kltest::ScopedEnv slots{"LLAMA_ARG_N_PARALLEL", "8"};
    kltest::ScopedEnv unified{"LLAMA_ARG_KV_UNIFIED", "0"};
    kltest::ScopedEnv top_k{"LLAMA_ARG_TOP_K", "1"};

    RealSetup() {
        EXPECT_TRUE(fs::exists(real / "bin" / "llama-server"))
            << "no real llama-server in " << real << " (set KL_LLAMA_REAL to its folder)";
        tree.dir("models");
        fs::create_symlink(real / "models" / "tiny-qwen3-random.gguf", model());
    }
    fs::path model() const { return tree.path("models/Qwen3-4B-Q4_K_M.gguf"); }
    fs::path folder(bool gpu) const { return tree.path(gpu ? "bin-vulkan" : "bin-x86"); }
    // The static build as the CPU build.
    void install_static() const {
        tree.dir("bin-x86");
        fs::copy_file(real / "bin" / "llama-server", folder(false) / "llama-server");
    }
    // The build whose libraries lie beside it (no run path) as the GPU build.
    void install_shared() const {
        tree.dir("bin-vulkan");
        for (const auto& e : fs::directory_iterator(real / "bin-shared"))
            fs::copy_file(e.path(), folder(true) / e.path().filename());
    }
    ServerConfig config(int port) const {
        ServerConfig cfg;
        cfg.port = port;
        auto base = tree.root();
        auto m = model();
        cfg.base_candidates = [base] { return std::vector<fs::path>{base}; };
        cfg.model_candidates = [m] { return std::vector<fs::path>{m}; };
        cfg.log_path = tree.path("llama_server.log");
        cfg.probe_limit = 20s;
        cfg.tick = kltest::kTestHealthTick;
        cfg.threads = 1;
        return cfg;
    }
    std::string log() const { return kltest::read_file(tree.path("llama_server.log")); }
};

std::vector<std::string> proc_strings(int pid, const char* what) {
    std::string raw = kltest::read_file("/proc/" + std::to_string(pid) + "/" + what);
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < raw.size()) {
        auto end = raw.find('\0', at);
        if (end == std::string::npos) end = raw.size();
        out.push_back(raw.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The library search path the server was started with begins with `folder`.
bool libraries_from(int pid, const fs::path& folder) {
    const std::string want = "LD_LIBRARY_PATH=" + folder.string();
    for (const auto& e : proc_strings(pid, "environ"))
        if (e == want || e.rfind(want + ":", 0) == 0) return true;
    return false;
}

// The prompt tokens the server counts for these messages, thinking on or off.
long prompt_tokens(int port, const std::string& key, const std::vector<kl::ChatMessage>& messages, bool thinking) {
    json body = request_body(messages, 0.1, 1);
    body["chat_template_kwargs"]["enable_thinking"] = thinking;
    auto r = http_exchange(loopback_base(port) + "/v1/chat/completions", body.dump(), 60s, nullptr, key);
    if (!r || r->status != 200) return -1;
    return json::parse(r->body)["usage"]["prompt_tokens"].get<long>();
}

}  // namespace

// Start, translation, chat, switch off and on, restart and the end of the program, all
// through the native commands, with the static build as the CPU build and no GPU build.
TEST(LlmRealServer, FullCycleThroughTheCommands) {
    TempProfile profile;
    RealSetup s;
    s.install_static();
    kltest::RecordingApp app;
    kl::LlmState state;
    auto server = LlamaServer::create(&app, &state, s.config(8089));
    kl::Core core(app, kltest::borrowed(server.get()));

    // No server yet: the translation starts it and waits through the refused connections
    // and the 503 "Loading model" answers until the model is loaded.
    auto t = kltest::call(core, "translate_prompt", json{{"prompt", "猫"}});
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->ok) << t->value << "\n--- log ---\n" << s.log();
    ASSERT_TRUE(t->value.is_string());
    EXPECT_NE(t->value.get<std::string>(), "猫");
    ASSERT_TRUE(server->wait_idle(60s));
    ASSERT_TRUE(server->is_running()) << s.log();
    EXPECT_EQ(app.events(), (std::vector<std::pair<std::string, json>>{{"llm-server-ready", false}}));
    const int pid = server->server_pid();

    // Thinking off: chosen from this build's help, and rendered so by the chat template,
    // which then adds an empty think block that the server counts as prompt tokens.
    auto argv = proc_strings(pid, "cmdline");
    auto off = std::find(argv.begin(), argv.end(), "--reasoning");
    ASSERT_NE(off, argv.end());
    ASSERT_NE(off + 1, argv.end());
    EXPECT_EQ(*(off + 1), "off");
    EXPECT_TRUE(libraries_from(pid, s.folder(false)));

    // Its key: never on the command line (every user can read that), handed over in a
    // file that is gone once the server runs; a request without it, or with another, is
    // refused.
    ASSERT_EQ(server->api_key().size(), 64u);
    for (const auto& a : argv) EXPECT_EQ(a.find(server->api_key()), std::string::npos) << a;
    auto key_file = std::find(argv.begin(), argv.end(), "--api-key-file");
    ASSERT_NE(key_file, argv.end());
    ASSERT_NE(key_file + 1, argv.end());
    EXPECT_FALSE(fs::exists(*(key_file + 1)));
    const json probe = request_body({{"user", "猫"}}, 0.1, 1);
    for (const std::string& wrong : {std::string(), std::string(64, '0')}) {
        auto refused = http_exchange("http://127.0.0.1:8089/v1/chat/completions", probe.dump(), 60s, nullptr, wrong);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401) << refused->body;
    }
    // The open model list names the model, not where it lies.
    auto models = http_exchange("http://127.0.0.1:8089/v1/models", "", 10s);
    ASSERT_TRUE(models);
    EXPECT_EQ(models->body.find(s.tree.root().string()), std::string::npos) << models->body;
    const std::vector<kl::ChatMessage> sent = {{"system", kl::settings::get_llm_translate_prompt()}, {"user", "猫"}};
    const std::string key = server->api_key();
    const long with_thinking = prompt_tokens(8089, key, sent, true);
    const long without = prompt_tokens(8089, key, sent, false);
    ASSERT_GT(with_thinking, 0);
    EXPECT_EQ(without, with_thinking + 4) << "<think>\\n\\n</think>\\n\\n is four tokens";
    // The translation was the server's first request: all its prompt tokens were evaluated.
    std::smatch m;
    const std::string log = s.log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(prompt eval time = +[0-9.]+ ms / +([0-9]+) tokens)"))) << log;
    EXPECT_EQ(std::stol(m[1]), without);

    const json chat = {
        {"messages", {{{"role", "system"}, {"content", "sys"}}, {{"role", "user"}, {"content", "こんにちは"}}}}};
    auto c = kltest::call(core, "llm_chat", chat);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->ok) << c->value;
    EXPECT_FALSE(c->value.get<std::string>().empty());

    // Switched off: the server goes. Switched on: it comes back.
    ASSERT_TRUE(kltest::call(core, "set_llm_enabled", json{{"enabled", false}})->ok);
    EXPECT_FALSE(server->is_running());
    EXPECT_TRUE(kltest::wait_until([&] { return !kltest::process_alive(pid); }, 10s));
    ASSERT_TRUE(kltest::call(core, "set_llm_enabled", json{{"enabled", true}})->ok);
    ASSERT_TRUE(server->wait_idle(60s));
    ASSERT_TRUE(server->is_running()) << s.log();
    const int second = server->server_pid();
    EXPECT_NE(second, pid);

    ASSERT_TRUE(kltest::call(core, "restart_llm_server")->ok);
    ASSERT_TRUE(server->is_running()) << s.log();
    const int third = server->server_pid();
    EXPECT_NE(third, second);
    EXPECT_TRUE(kltest::wait_until([&] { return !kltest::process_alive(second); }, 10s));
    auto again = kltest::call(core, "llm_chat", chat);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->ok) << again->value;

    server->close_at_exit();
    EXPECT_TRUE(kltest::wait_until([&] { return !kltest::process_alive(third); }, 10s));
}

// The build whose shared libraries lie beside it, without a run path, started while our
// working folder is another one: it finds its libraries through the search path it is
// given. Without it, it could not start at all.
TEST(LlmRealServer, SharedLibraryBuildFromAnotherWorkingFolder) {
    TempProfile profile;
    RealSetup s;
    s.install_shared();
    const fs::path exe = s.folder(true) / "llama-server";

    kl::platform::ProcessSpec bare;
    bare.program = exe.string();
    bare.args = {"--version"};
    auto without = kl::platform::run_capture(bare, 30s);
    ASSERT_TRUE(without);
    EXPECT_EQ(without->exit_code, 127) << without->err;

    kltest::TempTree elsewhere;
    const fs::path before = fs::current_path();
    fs::current_path(elsewhere.root());
    kltest::RecordingApp app;
    kl::LlmState state;
    const int port = kltest::free_port();
    auto server = LlamaServer::create(&app, &state, s.config(port));
    EXPECT_EQ(server->spawn(), StartOutcome::Started) << s.log();
    fs::current_path(before);
    EXPECT_EQ(app.events(), (std::vector<std::pair<std::string, json>>{{"llm-server-ready", true}}));
    const int pid = server->server_pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(libraries_from(pid, s.folder(true)));
    EXPECT_NE(s.log().find("[LLM] Added argument: --reasoning off"), std::string::npos) << s.log();

    ChatConfig cc;
    cc.port = port;
    cc.api_key = [&] { return server->api_key(); };
    auto r = llm_chat({{"system", "sys"}, {"user", "こんにちは"}}, cc);
    EXPECT_TRUE(r.ok()) << r.error();
    server->close_at_exit();
    EXPECT_TRUE(kltest::wait_until([&] { return !kltest::process_alive(pid); }, 10s));
}
