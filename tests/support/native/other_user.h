#pragma once
// Another user on the same machine (nobody, uid 65534), for the tests of what the program
// takes from others: needs root and setpriv; tests skip without them.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/platform/process.h"
#include "core/platform/socket_table.h"
#include "temp_tree.h"

namespace kltest {

inline constexpr unsigned kOtherUid = 65534;

inline std::optional<std::string> setpriv_for_other_user() {
    if (::geteuid() != 0) return std::nullopt;
    return kl::platform::find_on_path("setpriv");
}

// Gives `path` and everything below it to the other user (links themselves, not their targets).
inline void give_to_other_user(const std::filesystem::path& path) {
    ::lchown(path.c_str(), kOtherUid, kOtherUid);
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return;
    for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        ::lchown(it->path().c_str(), kOtherUid, kOtherUid);
}

// A loopback server of the other user (tests/support/other_user_server.py): listens on
// 127.0.0.1:port, keeps every byte it receives and answers a request with an empty JSON object.
class OtherUserServer {
  public:
    explicit OtherUserServer(int port) : port_(port) {
        auto setpriv = setpriv_for_other_user();
        if (!setpriv) return;
        ::chmod(tree_.root().c_str(), 0755);
        auto dir = tree_.dir("other");
        give_to_other_user(dir);
        kl::platform::ProcessSpec spec;
        spec.program = *setpriv;
        spec.args = {"--reuid=65534",
                     "--regid=65534",
                     "--clear-groups",
                     "/usr/bin/python3",
                     KL_SOURCE_DIR "/tests/support/other_user_server.py",
                     std::to_string(port),
                     received_path().string()};
        spec.cwd = dir.string();
        spec.out = spec.err = kl::platform::Output::Null;
        auto started = kl::platform::start_process(spec);
        if (!started) return;
        proc_ = std::move(*started);
        // Listening once the kernel's table shows the other user's socket.
        listening_ =
            wait_until([&] { return kl::platform::loopback_port_holder(port_) == kl::platform::PortHolder::Other; },
                       std::chrono::seconds(20));
    }
    ~OtherUserServer() {
        if (proc_) {
            proc_->kill();
            proc_->wait();
        }
    }
    bool listening() const { return listening_; }
    int port() const { return port_; }
    std::string received() const { return read_file(received_path()); }

  private:
    std::filesystem::path received_path() const { return tree_.path("other/received"); }
    TempTree tree_;
    int port_;
    std::unique_ptr<kl::platform::Process> proc_;
    bool listening_ = false;
};

}  // namespace kltest
