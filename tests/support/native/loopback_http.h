/*
 * Serves a single canned HTTP response from a background thread, so client code can be tested
 * against exact bytes. The constructor binds and listens before it returns, so a client may
 * connect at once. The thread stores the request's first line, and request_line() joins the thread
 * before reading it, which is why no lock is needed.
 */
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

// A one-shot HTTP server on 127.0.0.1 (port 0): answers the first request with
// canned bytes and closes. With `silent`, it listens but never accepts or answers.
class LoopbackHttp {
  public:
    explicit LoopbackHttp(std::string response, bool silent = false) : response_(std::move(response)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 4);
        // The socket was bound to port 0, so the number the kernel picked has to be read back.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // In silent mode the kernel still completes connections through the listen backlog, so a
        // client connects and then waits for an answer that never comes.
        if (!silent) thread_ = std::thread([this] { serve_one(); });
    }
    ~LoopbackHttp() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // The shutdown above wakes a thread still blocked in accept, which then returns without
        // serving; otherwise this join would hang when no client ever came.
        if (thread_.joinable()) thread_.join();
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The request's first line, once it has been answered.
    std::string request_line() {
        // Blocks until a client has been served; in silent mode there is no thread and the result
        // is empty.
        if (thread_.joinable()) thread_.join();
        return request_line_;
    }

  private:
    void serve_one() {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string req;
        char buf[2048];
        // A request may arrive in pieces, so reading goes on until the blank line that ends the
        // headers. A body is not waited for.
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, static_cast<std::size_t>(n));
        }
        request_line_ = req.substr(0, req.find("\r\n"));
        std::size_t off = 0;
        // write may take only part of the data, so off tracks how much has gone out.
        while (off < response_.size()) {
            ssize_t n = ::write(c, response_.data() + off, response_.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::close(c);
    }
    std::string response_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string request_line_;
};
