// A small executable that only serves as the kill-on-close job's guard, so the guard
// does not map and relocate the whole GTK/WebKit program. The guard itself runs from
// the job code's start-up hook, before main.
#include "core/platform/job.h"

int main(int argc, char** argv) {
    // Reached only when started without the guard's flag and socket.
    return kl::platform::is_job_guard_invocation(argc, argv) ? 0 : 2;
}
