#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "context/assets.h"
#include "core/settings/settings.h"
#include "core/util/log.h"
#include "shell/desktop.h"
#include "shell/shell.h"

namespace {
// The context (identity, window configuration, embedded assets) is built on its own
// thread with an 8 MiB stack and joined at once.
void* build_context(void* out) {
    auto assets = kl::embedded_assets();
    *static_cast<bool*>(out) = kl::resolve_asset(assets, "/index.html") != nullptr;
    return nullptr;
}
}  // namespace

int main(int argc, char** argv) {
    kl::shell::Options opts;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--self-test") == 0 && i + 1 < argc) opts.self_test_script = argv[++i];
        else if (std::strcmp(argv[i], "--self-test-timeout") == 0 && i + 1 < argc)
            opts.self_test_timeout_s = std::atoi(argv[++i]);
    }

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
    pthread_t thread;
    bool context_ok = false;
    if (pthread_create(&thread, &attr, build_context, &context_ok) != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        return 101;
    }
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    if (!context_ok) {
        kl::log::window("the application context failed during creation: the page is missing from the build");
        return 101;
    }

    // gtk_init would end the process with its own message and code when there is no
    // display; this program's fatal start-up failures all end with 101.
    if (!gtk_init_check(&argc, &argv)) {
        const char* name = gdk_get_display_arg_name();
        if (!name) name = std::getenv("DISPLAY");
        std::fprintf(stderr, "running the application failed: cannot open display: %s\n", name ? name : "");
        return 101;
    }
    kl::settings::prepare_at_start();
    int code = 0;
    {
        kl::shell::Shell shell(opts);
        kl::shell::install_desktop(shell);
        code = shell.run();
    }  // the shell's end waits for its tasks and keeps a stopped download's parts
    // Detached threads (a download's parts, a start-up notice, the back-end starter) may
    // still run here. Static destructors would pull their state from under them and crash
    // a program that has already saved everything: end without running them.
    std::fflush(nullptr);
    std::_Exit(code);
}
