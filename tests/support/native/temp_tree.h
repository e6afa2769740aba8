#pragma once
// Test helpers: a temp folder removed at the end, small files and fake executables.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace kltest {

class TempTree {
  public:
    TempTree() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kl-test-XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        root_ = made ? std::filesystem::path(made) : std::filesystem::path{};
        root_ = std::filesystem::canonical(root_);
    }
    ~TempTree() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path path(const std::string& rel) const { return root_ / rel; }

    // Writes a file (parents created); returns its path.
    std::filesystem::path write(const std::string& rel, const std::string& content) const {
        auto p = root_ / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    // Writes an executable shell script.
    std::filesystem::path script(const std::string& rel, const std::string& body) const {
        auto p = write(rel, "#!/bin/sh\n" + body);
        ::chmod(p.c_str(), 0755);
        return p;
    }
    std::filesystem::path dir(const std::string& rel) const {
        auto p = root_ / rel;
        std::filesystem::create_directories(p);
        return p;
    }

  private:
    std::filesystem::path root_;
};

// Sets an environment variable for the scope, restoring the old value after.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// A read error ends the text instead of throwing: a /proc entry whose process ended
// while it was read gives ESRCH.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// True when a process with this pid exists and is not a zombie.
inline bool process_alive(int pid) {
    // Empty when there is no such process, also when it ended while being read.
    std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto rp = s.rfind(')');
    return rp != std::string::npos && rp + 2 < s.size() && s[rp + 2] != 'Z';
}

// Polls until `pred` holds or the limit passes.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace kltest
