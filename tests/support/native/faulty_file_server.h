/*
 * Runs a Python file server as a child process and talks to it over loopback HTTP. The constructor
 * starts the child, reads the port it prints and creates the client; tests check running() before
 * using the rest. Requests to /_set change how the server treats a named file, and /_log returns
 * what it was asked for. content() computes the expected bytes locally from size and seed, so a
 * download can be compared without a stored copy.
 */
#pragma once
// Starts tests/fakes/faulty_file_server.py on a free loopback port for one test suite,
// and computes the bytes its made-up files hold.
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/downloader/http_client.h"
#include "core/platform/process.h"

class FaultyFileServer {
  public:
    // Port 0 leaves the choice to the system, so the real port has to come back through the piped
    // stdout. The byte-by-byte read blocks until the first newline or the end of the output. When
    // the child cannot be started, port_ stays 0 and running() is false.
    FaultyFileServer() {
        kl::platform::ProcessSpec spec;
        spec.program = "/usr/bin/python3";
        spec.args = {std::string(KL_SOURCE_DIR) + "/tests/fakes/faulty_file_server.py", "--port", "0"};
        spec.out = kl::platform::Output::Pipe;
        auto started = kl::platform::start_process(spec);
        if (!started) return;
        proc_ = std::move(started.value());
        std::string line;
        char c;
        while (::read(proc_->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
        // An empty line, as when the child exits without printing, converts to 0, which running()
        // reports as not running.
        port_ = std::atoi(line.c_str());
        client_ = std::move(kl::downloader::HttpClient::create().value());
    }
    ~FaultyFileServer() {
        if (proc_) {
            proc_->kill();
            proc_->wait();
        }
    }
    bool running() const { return port_ > 0; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Address of a made-up file; `query` adds faults ("noranges=1&...").
    std::string url(const std::string& name, std::uint64_t size, int seed = 1, const std::string& query = "") const {
        return base() + "/f/" + name + "?size=" + std::to_string(size) + "&seed=" + std::to_string(seed) +
               (query.empty() ? "" : "&" + query);
    }
    // The transfer's outcome is discarded, so a request that breaks off returns whatever bytes had
    // arrived.
    std::string get(const std::string& path) {
        std::string body;
        kl::downloader::HttpClient::Stream s;
        s.on_data = [&](const char* d, std::size_t n) -> std::optional<std::string> {
            body.append(d, n);
            return std::nullopt;
        };
        (void)client_->get_stream(base() + path, s);
        return body;
    }
    void set_faults(const std::string& name, const std::string& faults) {
        get("/_set?name=" + name + "&faults=" + escape(faults));
    }
    void change_file(const std::string& name, std::uint64_t size, int seed) {
        get("/_set?name=" + name + "&size=" + std::to_string(size) + "&seed=" + std::to_string(seed));
    }
    // Requests for one file name: {method, range, if_range}.
    std::vector<nlohmann::json> log_for(const std::string& name) {
        // The log holds one JSON object per line. Stepping to nl + 1 after the last newline makes
        // pos equal text.size(), which ends the loop.
        std::vector<nlohmann::json> out;
        std::string text = get("/_log");
        std::size_t pos = 0;
        while (pos < text.size()) {
            auto nl = text.find('\n', pos);
            auto j = nlohmann::json::parse(text.substr(pos, nl - pos));
            if (j["path"] == "/f/" + name) out.push_back(j);
            pos = nl + 1;
        }
        return out;
    }

    // Byte i of a made-up file with this seed.
    static std::string content(std::uint64_t size, int seed) {
        // Bytes repeat every 65521 positions, so one block is computed and appended until size is
        // reached, the last copy cut short. With seed 1, byte 0 is 7, byte 1 is 138 and byte 2 is
        // 269 % 251 = 18; byte 65521 is 7 again.
        constexpr std::uint64_t period = 65521;
        std::string p(period, '\0');
        for (std::uint64_t j = 0; j < period; ++j) p[j] = static_cast<char>((j * 131 + seed * 7 + (j >> 8)) % 251);
        std::string out;
        out.reserve(size);
        while (out.size() < size) out.append(p, 0, std::min<std::uint64_t>(period, size - out.size()));
        return out;
    }

  private:
    // Percent-encodes a fault list so that its own & and = stay inside the one faults parameter:
    // "a=1&b" becomes "a%3D1%26b".
    static std::string escape(const std::string& s) {
        std::string out;
        for (unsigned char c : s) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out += static_cast<char>(c);
            else {
                // Room for the percent sign, two hex digits and the terminating zero.
                char buf[4];
                std::snprintf(buf, sizeof buf, "%%%02X", c);
                out += buf;
            }
        }
        return out;
    }
    std::unique_ptr<kl::platform::Process> proc_;
    std::shared_ptr<kl::downloader::HttpClient> client_;
    int port_ = 0;
};
