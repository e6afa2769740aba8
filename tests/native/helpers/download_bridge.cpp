// The program's download and model-catalogue commands behind standard input
// and output, for browser tests that stand in for the desktop shell. One call
// per input line, {"id":n,"cmd":"...","args":{...}}; each is answered by a
// line {"id":n,"ok":bool,"value":...}; events go out as {"event":"...","payload":...}.
//   kl-download-bridge [--models DIR --text-encoders DIR] --settings DIR [--qwen-url URL]
// Without --models and --text-encoders the program's own folders are used: those of the
// ComfyUI that app.py (beside this binary) names.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "core/dispatch/dispatcher.h"
#include "core/downloader/download_commands.h"
#include "core/runtime/app_handle.h"
#include "core/runtime/services.h"
#include "core/runtime/task_runner.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

std::mutex out_mutex;

void write_line(const nlohmann::ordered_json& j) {
    std::string text = j.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard lock(out_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class LineApp : public kl::AppHandle {
  public:
    void send_event(const std::string& event, const nlohmann::ordered_json& payload) override {
        write_line(nlohmann::ordered_json{{"event", event}, {"payload", payload}});
    }
    bool open_url(const std::string&) override { return false; }
    void run_on_main(std::function<void()> fn) override { fn(); }
    void exit(int) override {}
};
}  // namespace

int main(int argc, char** argv) {
    fs::path models, encoders, settings;
    std::string qwen_url;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (key == "--models") models = argv[i + 1];
        else if (key == "--text-encoders") encoders = argv[i + 1];
        else if (key == "--settings") settings = argv[i + 1];
        else if (key == "--qwen-url") qwen_url = argv[i + 1];
    }
    if (models.empty() != encoders.empty() || settings.empty()) {
        std::cerr << "usage: kl-download-bridge [--models DIR --text-encoders DIR] --settings DIR [--qwen-url URL]\n";
        return 2;
    }

    LineApp app;
    kl::TaskRunner tasks;
    kl::dispatch::Services services;
    services.app = &app;
    services.tasks = &tasks;
    kl::downloader::CommandSetup setup;
    if (!models.empty()) {
        setup.models_dir = [models] { return models; };
        setup.text_encoders_dir = [encoders] { return encoders; };
    }
    setup.catalogue_folders = [settings] {
        return kl::downloader::CatalogueFolders{settings, std::nullopt, std::nullopt};
    };
    setup.qwen_url = qwen_url;
    kl::dispatch::Dispatcher dispatcher(services, tasks, kl::downloader::download_commands(setup));

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        json call = json::parse(line, nullptr, false);
        if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) continue;
        json id = call.value("id", json());
        std::string cmd = call["cmd"].get<std::string>();
        std::optional<json> args = call.contains("args") ? std::optional(call["args"]) : std::optional(json::object());
        auto respond = [id](bool ok, const nlohmann::ordered_json& value) {
            write_line(nlohmann::ordered_json{{"id", id}, {"ok", ok}, {"value", value}});
        };
        if (!dispatcher.invoke_handler(cmd, args, respond)) respond(false, kl::dispatch::not_found_text(cmd));
    }
    tasks.join_all();
    return 0;
}
