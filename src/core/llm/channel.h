#pragma once
// A bounded first-in-first-out channel between threads: any number of senders, one
// receiver. It counts as closed for the receiver once every sender is gone (what was
// sent is still received first); a send after the receiver has gone is refused.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kl::llm {

template <typename T>
class Channel {
    struct State {
        std::mutex mu;
        std::condition_variable readable, writable;
        std::deque<T> queue;
        std::size_t capacity;
        int senders = 0;
        bool receiver_gone = false;
        explicit State(std::size_t cap) : capacity(cap) {}
    };

  public:
    class Sender {
      public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { attach(); }
        Sender(const Sender& o) : s_(o.s_) { attach(); }
        Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
        Sender& operator=(Sender o) {
            std::swap(s_, o.s_);
            return *this;
        }
        ~Sender() { reset(); }
        void reset() {
            if (!s_) return;
            {
                std::lock_guard l(s_->mu);
                --s_->senders;
            }
            s_->readable.notify_all();
            s_.reset();
        }
        // Waits while the channel is full; false when the receiver is gone.
        bool send(T v) {
            if (!s_) return false;
            std::unique_lock l(s_->mu);
            s_->writable.wait(l, [&] { return s_->receiver_gone || s_->queue.size() < s_->capacity; });
            if (s_->receiver_gone) return false;
            s_->queue.push_back(std::move(v));
            l.unlock();
            s_->readable.notify_one();
            return true;
        }
        // Never waits: queued beyond the capacity when full (for senders that must not be
        // held up; their order is kept). False when the receiver is gone.
        bool send_later(T v) {
            if (!s_) return false;
            {
                std::lock_guard l(s_->mu);
                if (s_->receiver_gone) return false;
                s_->queue.push_back(std::move(v));
            }
            s_->readable.notify_one();
            return true;
        }

      private:
        void attach() {
            if (!s_) return;
            std::lock_guard l(s_->mu);
            ++s_->senders;
        }
        std::shared_ptr<State> s_;
    };

    class Receiver {
      public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& o) noexcept {
            close();
            s_ = std::move(o.s_);
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { close(); }
        // Gone for the senders: waiting and later sends are refused.
        void close() {
            if (!s_) return;
            {
                std::lock_guard l(s_->mu);
                s_->receiver_gone = true;
                s_->queue.clear();
            }
            s_->writable.notify_all();
            s_.reset();
        }
        // The next item; nothing once the channel is closed and empty.
        std::optional<T> recv() {
            std::unique_lock l(s_->mu);
            s_->readable.wait(l, [&] { return !s_->queue.empty() || s_->senders == 0; });
            return pop(l);
        }
        // The next item, or nothing when none came by `until` (or the channel is closed).
        template <typename Clock, typename Dur>
        std::optional<T> recv_until(std::chrono::time_point<Clock, Dur> until) {
            std::unique_lock l(s_->mu);
            s_->readable.wait_until(l, until, [&] { return !s_->queue.empty() || s_->senders == 0; });
            return pop(l);
        }

      private:
        std::optional<T> pop(std::unique_lock<std::mutex>& l) {
            if (s_->queue.empty()) return std::nullopt;
            T v = std::move(s_->queue.front());
            s_->queue.pop_front();
            l.unlock();
            s_->writable.notify_one();
            return v;
        }
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> make(std::size_t capacity) {
        auto s = std::make_shared<State>(capacity);
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace kl::llm
