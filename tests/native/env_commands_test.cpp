#include <gtest/gtest.h>

#include <future>

#include "../support/native/temp_tree.h"
#include "core/app/services.h"
#include "core/dispatch/dispatcher.h"
#include "core/env/env_commands.h"
#include "core/env/system_load.h"

using namespace kl;
using namespace kl::dispatch;
using json = nlohmann::json;
using kltest::ScopedEnv;
using kltest::TempTree;

namespace {
struct Rig {
    AppState state;
    Services services;
    TaskRunner tasks;
    Dispatcher d{services, tasks};
    Rig() { env::register_env_commands(d); }
    std::pair<bool, json> call(const std::string& name) {
        std::promise<std::pair<bool, json>> p;
        EXPECT_TRUE(d.invoke_handler(name, json::object(), [&](bool ok, const json& v) { p.set_value({ok, v}); }));
        auto r = p.get_future().get();
        tasks.join_all();
        return r;
    }
};
}  // namespace

// The six commands answer through the dispatcher with the JSON types the page expects.
TEST(EnvCommands, AnswerThroughTheDispatcher) {
    TempTree t;
    ScopedEnv lad("LOCALAPPDATA", t.root().string());
    Rig rig;

    auto status = rig.call("check_comfyui_status");
    EXPECT_TRUE(status.first);
    EXPECT_EQ(status.second, "まずはComfyUI Desktopをインストールしてください。");
    EXPECT_TRUE(rig.call("check_nvidia_gpu").second.is_boolean());
    EXPECT_TRUE(rig.call("get_gpu_name").second.is_string());
    auto gpu = rig.call("get_gpu_usage");
    EXPECT_TRUE(gpu.first);
    EXPECT_TRUE(gpu.second.is_number_unsigned());

    auto no_state = rig.call("get_cpu_usage");
    EXPECT_FALSE(no_state.first);
    rig.state.sampler = make_system_sampler();
    rig.services.app_state = &rig.state;
    auto cpu = rig.call("get_cpu_usage");
    EXPECT_TRUE(cpu.first);
    EXPECT_TRUE(cpu.second.is_number());
    EXPECT_GE(cpu.second.get<double>(), 0.0);
}

TEST(EnvCommands, InstallerErrorReachesThePage) {
    TempTree t;
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(t.root());
    Rig rig;
    auto r = rig.call("run_custom_nodes_install_requirements");
    std::filesystem::current_path(old);
    // Whether the build folder holds app.py or not, no installer script is there.
    EXPECT_FALSE(r.first);
    std::string text = r.second.get<std::string>();
    EXPECT_TRUE(text == "スクリプトルートが見つかりません。" || text.starts_with("バッチファイルが見つかりません: ")) << text;
}
