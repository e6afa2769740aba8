/*
 * Redirects the profile environment variables to a new temporary folder for the object's lifetime,
 * so code that looks up the user's profile finds an empty one. The constructor saves the old
 * values before changing them; the destructor restores them and deletes the folder. The
 * environment belongs to the whole process, so objects whose lifetimes overlap must be destroyed
 * in reverse order.
 */
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
// The C runtime's names for these calls (an empty value removes the variable).
inline int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif

// A fresh profile folder for one test: USERPROFILE and HOME point at it.
class TempProfile {
  public:
    TempProfile() {
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() / ("kl-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
        for (const char* v : {"USERPROFILE", "HOME", "LOCALAPPDATA", "XDG_DATA_HOME"}) {
            const char* old = std::getenv(v);
            // The value is copied because getenv's pointer may not survive the later setenv. An
            // empty optional marks a variable that was not set, so the destructor removes it
            // again.
            saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
        }
        setenv("USERPROFILE", dir_.string().c_str(), 1);
        setenv("HOME", dir_.string().c_str(), 1);
        // Removed rather than redirected, so an inherited value cannot lead outside the temporary
        // folder.
        unsetenv("LOCALAPPDATA");
        unsetenv("XDG_DATA_HOME");
    }
    ~TempProfile() {
        for (auto& [k, v] : saved_) {
            if (v) setenv(k.c_str(), v->c_str(), 1);
            else unsetenv(k.c_str());
        }
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path settings_dir() const { return dir_ / ".kq7-studio"; }
    std::filesystem::path config() const { return settings_dir() / "config.json"; }
    // Creates the settings folder on first use and replaces any earlier config. The temporary
    // stream closes at the end of the statement, so the text is on file when this returns.
    void write_config(const std::string& text) const {
        std::filesystem::create_directories(settings_dir());
        std::ofstream(config(), std::ios::binary) << text;
    }
    std::string read_config() const { return read_file(config()); }
    // A missing file reads as an empty string, the same as an empty one.
    static std::string read_file(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

  private:
    std::filesystem::path dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
