#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The main window's saved size and maximized state in config.json: what the next
// start restores, and what every resize, move, close request and destroy writes.
namespace kl::window_state {

// Smallest saved client area that is restored or written, in logical pixels.
inline constexpr double kMinWidth = 300.0;
inline constexpr double kMinHeight = 200.0;
// Size set before maximizing when no usable size is stored.
inline constexpr double kFallbackWidth = 1280.0;
inline constexpr double kFallbackHeight = 800.0;

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct RestorePlan {
    std::optional<Size> size;  // set the client area to this logical size first
    bool maximize = false;     // then maximize
    bool operator==(const RestorePlan&) const = default;
};

// config: the settings object as read, or nullopt when the file is missing,
// unreadable or not JSON. A value that is not an object counts as no keys.
RestorePlan plan_restore(const std::optional<nlohmann::json>& config);

// Physical pixels divided by the scale factor, not rounded; nullopt for an unusable scale.
std::optional<Size> logical_size(double physical_width, double physical_height, double scale);

// What the window reports when its state is saved. size is the logical client area,
// nullopt when the window could not tell it.
struct Snapshot {
    bool maximized = false;
    std::optional<Size> size;
};

// The members written: window_maximized always; window_width/window_height (as
// floating-point numbers) only while not maximized and at least 300 x 200.
std::vector<std::pair<std::string, nlohmann::json>> state_members(const Snapshot& s);

// Merges state_members into config.json (every other key stays); never fails toward the caller.
void save(const Snapshot& s);

// Reads config.json and plans the restore.
RestorePlan load_plan();

// Writes snapshots on a thread of its own, at most one write per `interval`: a move or a
// resize sends dozens of events a second, and the main loop must not wait on the disk for
// each. A snapshot that arrives while one waits replaces it, so the last one is written.
class StateWriter {
  public:
    using WriteFn = std::function<void(const Snapshot&)>;
    explicit StateWriter(WriteFn write = save, std::chrono::milliseconds interval = std::chrono::milliseconds(250));
    ~StateWriter();  // writes what is still waiting
    StateWriter(const StateWriter&) = delete;
    StateWriter& operator=(const StateWriter&) = delete;

    void submit(const Snapshot& s);
    // Returns once every snapshot submitted so far is written (at once, not after the interval).
    void flush();

  private:
    void run();

    WriteFn write_;
    std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::optional<Snapshot> pending_;
    bool writing_ = false, urgent_ = false, stop_ = false;
    std::thread thread_;
};

}  // namespace kl::window_state
