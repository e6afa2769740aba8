/*
 * Requests travel from the listening socket to the handler through two kinds of threads. The
 * constructor binds, listens and starts the accept thread, which hands each accepted socket to a
 * new thread that parses a request, calls the handler and sends its bytes back. Both kinds wait
 * through one polling helper that watches the atomic stop flag, so the destructor can set the flag
 * and join them without a client's help. A handler runs on its connection's thread, so handlers of
 * different connections may run at the same time and must guard what they share.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the Windows tests: each request goes to a
// handler that returns the raw reply bytes; one thread per connection, keep-alive kept
// until the client or the reply closes.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct LoopbackRequest {
    std::string method, target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    // The pointer leads into the map, so it is good for as long as the request lives; an absent
    // name gives nullptr. The name must be given in lower case.
    const std::string* header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? nullptr : &it->second;
    }
};

class LoopbackServer {
  public:
    // The reply bytes; an empty reply closes the connection without answering.
    using Handler = std::function<std::string(const LoopbackRequest&, LoopbackServer&)>;

    explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
        WSADATA wsa;
        ::WSAStartup(MAKEWORD(2, 2), &wsa);
        listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // The zeroed address leaves the port at 0, which makes bind choose a free one; getsockname
        // then reads the number that base() and port() report.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 32);
        int len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, because the loop uses the listener at once.
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    ~LoopbackServer() {
        // The flag comes first, since the joins below wait for loops that end on it. With the
        // accept thread joined, nobody uses the listener or adds to threads_ any more. A handler
        // still at work is waited for.
        stopping_ = true;
        accept_thread_.join();
        ::closesocket(listener_);
        std::vector<std::thread> threads;
        {
            std::lock_guard l(m_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
        ::WSACleanup();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    // Waits `d` or until the server stops, for handlers that play a slow server.
    void pause(std::chrono::milliseconds d) const {
        // Sleeps in steps of 10 ms, so a long pause ends soon after the stop flag is set and does
        // not hold up the destructor.
        auto until = std::chrono::steady_clock::now() + d;
        while (!stopping_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Each line in `headers` must bring its own "\r\n", because Content-Length follows directly.
    // With "200 OK", "X-A: 1\r\n" and "hi" the head ends in "X-A: 1\r\nContent-Length: 2\r\n\r\n".
    // The length counts bytes, not characters.
    static std::string reply(const std::string& status, const std::string& headers, const std::string& body) {
        return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }

  private:
    void accept_loop() {
        char none[1];
        // Size 0 makes receive() report a waiting connection without reading, so `none` is never
        // written.
        while (receive(listener_, none, 0) == 0) {
            SOCKET c = ::accept(listener_, nullptr, nullptr);
            if (c == INVALID_SOCKET) return;
            std::lock_guard l(m_);
            // A stop may arrive between the wait and this point; the new socket is then closed
            // here, as no serve thread will own it.
            if (stopping_) {
                ::closesocket(c);
                return;
            }
            threads_.emplace_back([this, c] { serve(c); });
        }
    }
    void serve(SOCKET c) {
        // Bytes received but not yet used. It outlives one request, so the start of a following
        // request that came in the same packet is kept.
        std::string in;
        char buf[16384];
        for (;;) {
            std::size_t end;
            while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                int n = receive(c, buf, sizeof buf);
                if (n <= 0) return finish(c);
                in.append(buf, static_cast<std::size_t>(n));
            }
            LoopbackRequest r;
            std::string head = in.substr(0, end);
            in.erase(0, end + 4);
            std::size_t pos = head.find("\r\n");
            std::string first = head.substr(0, pos);
            // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6
            // characters from 4: "/a?b=1".
            auto sp1 = first.find(' '), sp2 = first.rfind(' ');
            r.method = first.substr(0, sp1);
            r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
            // `pos` stands on the "\r\n" before the next header line. The last line has none after
            // it, so `next` is npos, the rest is taken and the loop ends.
            while (pos != std::string::npos && pos < head.size()) {
                std::size_t next = head.find("\r\n", pos + 2);
                std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
                pos = next;
                auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string name = line.substr(0, colon);
                for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                std::size_t v = line.find_first_not_of(' ', colon + 1);
                // A repeated header replaces the earlier value.
                r.headers[name] = v == std::string::npos ? "" : line.substr(v);
            }
            std::size_t length = r.header("content-length") ? std::stoul(*r.header("content-length")) : 0;
            while (in.size() < length) {
                int n = receive(c, buf, sizeof buf);
                if (n <= 0) return finish(c);
                in.append(buf, static_cast<std::size_t>(n));
            }
            r.body = in.substr(0, length);
            in.erase(0, length);
            std::string out = handler_(r, *this);
            if (out.empty()) return finish(c);
            for (std::size_t sent = 0; sent < out.size();) {
                int n = ::send(c, out.data() + sent, static_cast<int>(out.size() - sent), 0);
                if (n <= 0) return finish(c);
                sent += static_cast<std::size_t>(n);
            }
            // The close header counts when it stands before the blank line, not in the body;
            // absent, find gives npos, which is not less. Bytes that are not an HTTP reply close
            // the connection too, as the client could not tell where they end.
            bool closes = !out.starts_with("HTTP/") || out.find("\r\nConnection: close\r\n") < out.find("\r\n\r\n");
            if (closes) return finish(c);
        }
    }
    // recv (or, for size 0, waiting for a connection) that gives up when the server stops: a
    // client may keep an idle connection open for long, and closing a socket does not wake
    // a blocked call on it everywhere.
    int receive(SOCKET c, char* buf, int size) {
        while (!stopping_) {
            // select changes the set it is given, so it is filled anew each round. The 20 ms limit
            // bounds how long a stop goes unnoticed.
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(c, &fds);
            timeval tv{0, 20000};
            int ready = ::select(0, &fds, nullptr, nullptr, &tv);
            if (ready < 0) return -1;
            if (ready > 0) return size ? ::recv(c, buf, size, 0) : 0;
        }
        return -1;
    }
    void finish(SOCKET c) {
        ::shutdown(c, SD_BOTH);
        ::closesocket(c);
    }

    Handler handler_;
    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    // Guards threads_, which the accept thread fills and the destructor takes over.
    std::mutex m_;
    std::vector<std::thread> threads_;
    std::thread accept_thread_;
};
