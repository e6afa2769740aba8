#pragma once
// A language-model server setup for tests: a base folder whose bin-vulkan / bin-x86 hold
// copies of the fake llama-server (each with its own behaviour file), a model file, a
// free loopback port, and readers for what the fakes recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/llm/llama_server.h"
#include "core/llm/loopback_http.h"
#include "core/platform/process.h"
#include "ports.h"
#include "recording_app.h"
#include "temp_tree.h"

namespace kltest {

inline const char* kFakeLlamaSource = KL_SOURCE_DIR "/tests/fakes/fake_llama_server.py";

class FakeLlamaSetup {
  public:
    FakeLlamaSetup() : port_(free_port()) { tree_.write("models/Qwen3-4B-Q4_K_M.gguf", std::string(64, 'q')); }
    const TempTree& tree() const { return tree_; }
    int port() const { return port_; }
    std::filesystem::path base() const { return tree_.root(); }
    std::filesystem::path model() const { return tree_.path("models/Qwen3-4B-Q4_K_M.gguf"); }
    std::filesystem::path log_path() const { return tree_.path("llama_server.log"); }
    static const char* folder(bool gpu) { return gpu ? "bin-vulkan" : "bin-x86"; }
    std::filesystem::path exe(bool gpu) const { return tree_.path(std::string(folder(gpu)) + "/llama-server"); }

    // Installs the fake as one build with the given behaviour.
    void install(bool gpu, const nlohmann::json& behaviour = nlohmann::json::object()) const {
        auto dir = tree_.dir(folder(gpu));
        std::filesystem::copy_file(kFakeLlamaSource, exe(gpu), std::filesystem::copy_options::overwrite_existing);
        ::chmod(exe(gpu).c_str(), 0755);
        tree_.write(std::string(folder(gpu)) + "/fake_llama.json", behaviour.dump());
    }
    // The server starts the fake recorded, in order.
    std::vector<nlohmann::json> starts(bool gpu) const {
        return lines(tree_.path(std::string(folder(gpu)) + "/argv.jsonl"));
    }
    std::vector<int> pids(bool gpu) const {
        std::vector<int> out;
        for (auto& s : starts(gpu)) out.push_back(s["pid"].get<int>());
        return out;
    }
    std::string log() const { return read_file(log_path()); }
    bool log_has(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return wait_until([&] { return log().find(text) != std::string::npos; }, limit);
    }

    static std::vector<nlohmann::json> lines(const std::filesystem::path& p) {
        std::vector<nlohmann::json> out;
        std::ifstream in(p);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }

  private:
    TempTree tree_;
    int port_;
};

// Health checks come every 2 s in use; a fake is up in a moment, and waiting for the next
// check was most of each test's time. The checks' order and limits stay as they are.
inline constexpr std::chrono::milliseconds kTestHealthTick{100};

// A server configuration for this setup: its port, base folder, model and log.
inline kl::llm::ServerConfig server_config(const FakeLlamaSetup& fake) {
    kl::llm::ServerConfig cfg;
    cfg.port = fake.port();
    auto base = fake.base();
    auto model = fake.model();
    cfg.base_candidates = [base] { return std::vector<std::filesystem::path>{base}; };
    cfg.model_candidates = [model] { return std::vector<std::filesystem::path>{model}; };
    cfg.log_path = fake.log_path();
    cfg.probe_limit = std::chrono::seconds(20);  // a slow machine must not turn a probe into the fallback
    cfg.tick = kTestHealthTick;
    cfg.usable_cpus = [] { return 16; };  // the same command line on every machine
    cfg.key_dir = fake.tree().dir("keys");
    return cfg;
}

}  // namespace kltest

namespace kltest {

// The fake run by hand on a free port, with its behaviour file in a folder of its own.
class StandaloneFakeLlama {
  public:
    explicit StandaloneFakeLlama(const nlohmann::json& behaviour = nlohmann::json::object()) : port_(free_port()) {
        nlohmann::json b = behaviour;
        if (!b.contains("load_ms")) b["load_ms"] = 0;  // ready as soon as it listens
        tree_.write("fake_llama.json", b.dump());
        kl::platform::ProcessSpec spec;
        spec.program = kFakeLlamaSource;
        spec.args = {"--port", std::to_string(port_)};
        spec.cwd = tree_.root().string();
        spec.out = spec.err = kl::platform::Output::Null;
        auto started = kl::platform::start_process(spec);
        if (started) proc_ = std::move(*started);
    }
    ~StandaloneFakeLlama() {
        if (proc_) {
            proc_->kill();
            proc_->wait();
        }
    }
    bool started() const { return proc_ != nullptr; }
    int port() const { return port_; }
    // Waits until it accepts connections.
    bool listening(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return wait_until(
            [&] {
                auto r = kl::llm::http_exchange("http://127.0.0.1:" + std::to_string(port_) + "/health", "",
                                                std::chrono::seconds(1));
                return r.ok();
            },
            limit);
    }
    std::vector<nlohmann::json> chats() const { return FakeLlamaSetup::lines(tree_.path("chat.jsonl")); }

  private:
    TempTree tree_;
    int port_;
    std::unique_ptr<kl::platform::Process> proc_;
};

}  // namespace kltest
