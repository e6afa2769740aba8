/*
 * Runs the env commands by name through a real Core and checks the ok flag and JSON value that
 * reach the page. The tests share a small rig that owns the Core and unpacks its answers. A test
 * that needs a changed environment variable or working folder sets it before building the rig, so
 * the Core starts in the changed surroundings.
 */
#include "core/env/env_commands.h"

#include <gtest/gtest.h>

#include <future>

#include "../support/native/core_rig.h"
#include "../support/native/other_user.h"
#include "../support/native/ports.h"
#include "../support/native/temp_tree.h"
#include "core/dispatch/dispatcher.h"
#include "core/env/backend.h"
#include "core/env/system_load.h"
#include "core/runtime/services.h"

using namespace kl;
using namespace kl::dispatch;
using json = nlohmann::json;
using kltest::ScopedEnv;
using kltest::TempTree;

namespace {
// app stands before core because members are built in declaration order and core is constructed
// from it.
struct Rig {
    kltest::RecordingApp app;
    Core core{app, nullptr};
    std::pair<bool, json> call(const std::string& name) {
        // A missing answer is recorded as a failure and becomes {false, null}, so the caller's own
        // checks go on without dereferencing an empty result.
        auto a = kltest::call(core, name);
        EXPECT_TRUE(a) << name;
        return a ? std::pair<bool, json>(a->ok, a->value) : std::pair<bool, json>(false, nullptr);
    }
};
}  // namespace

// The six commands answer through the dispatcher with the JSON types the page expects.
TEST(EnvCommands, AnswerThroughTheDispatcher) {
    TempTree t;
    ScopedEnv lad("LOCALAPPDATA", t.root().string());
    Rig rig;

    // LOCALAPPDATA leads to an empty tree, so the text is the one for a missing program, and the
    // command still counts as ok.
    auto status = rig.call("check_comfyui_status");
    EXPECT_TRUE(status.first);
    EXPECT_EQ(status.second, "まずはComfyUI Desktopをインストールしてください。");
    EXPECT_TRUE(rig.call("check_nvidia_gpu").second.is_boolean());
    EXPECT_TRUE(rig.call("get_gpu_name").second.is_string());
    auto gpu = rig.call("get_gpu_usage");
    EXPECT_TRUE(gpu.first);
    EXPECT_TRUE(gpu.second.is_number_unsigned());

    // The same rig shows both outcomes: without its state pointer get_cpu_usage fails, and once
    // the pointer is back it gives a number.
    AppState* state = rig.core.services().app_state;
    rig.core.services().app_state = nullptr;
    auto no_state = rig.call("get_cpu_usage");
    EXPECT_FALSE(no_state.first);
    rig.core.services().app_state = state;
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
    // The working folder belongs to the whole process, so it is put back before any check can end
    // the test.
    std::filesystem::current_path(old);
    // Whether the build folder holds app.py or not, no installer script is there.
    EXPECT_FALSE(r.first);
    std::string text = r.second.get<std::string>();
    EXPECT_TRUE(text == "スクリプトルートが見つかりません。" || text.starts_with("シェルスクリプトが見つかりません: "))
        << text;
}

// Who holds app.py's port, for the page: nobody, us, or another user (whose server the
// page then leaves alone).
TEST(EnvCommands, ApiServerHolder) {
    Rig rig;
    const int port = env::default_starter_config().port;
    EXPECT_EQ(rig.call("get_api_server_holder").second, "none");
    {
        int fd = kltest::listen_on_loopback(port);
        ASSERT_GE(fd, 0);
        // This listener runs as our own user. It is closed afterwards so that the second user's
        // server can bind the same port.
        EXPECT_EQ(rig.call("get_api_server_holder").second, "ours");
        ::close(fd);
    }
    if (!kltest::setpriv_for_other_user()) GTEST_SKIP() << "needs root and setpriv to act as a second user";
    kltest::OtherUserServer other(port);
    ASSERT_TRUE(other.listening());
    EXPECT_EQ(rig.call("get_api_server_holder").second, "other");
}
