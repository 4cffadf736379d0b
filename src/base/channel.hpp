#pragma once

// Bounded queues between threads. A channel has a capacity of at least one item, any number of
// senders (copies of one `Sender`) and one `Receiver`. A send never waits: it reports a full queue
// or a closed one. A receive waits, with or without a deadline. Dropping the last sender closes the
// channel for the receiver once it has taken what was queued; dropping the receiver closes it for
// every sender and discards what was still queued.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace wren {

enum class TrySend : std::uint8_t { sent, full, closed };
enum class RecvError : std::uint8_t { timed_out, closed };

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

namespace detail {

template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t capacity_in) : capacity(capacity_in) {}
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  // The receiver sleeps on `ready` and no send has woken it yet: only then does a send signal,
  // so a receiver that is already awake (or woken) costs a sender nothing.
  bool receiver_asleep = false;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  // A sender that belongs to no channel: every send reports closed.
  Sender() = default;
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard guard(core_->mutex);
      ++core_->senders;
    }
  }
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // Offers `value` without waiting. On full or closed the value is dropped.
  TrySend try_send(T value) {
    if (!core_) return TrySend::closed;
    bool wake = false;
    {
      std::lock_guard guard(core_->mutex);
      if (!core_->receiver_alive) return TrySend::closed;
      if (core_->items.size() >= core_->capacity) return TrySend::full;
      core_->items.push_back(std::move(value));
      wake = std::exchange(core_->receiver_asleep, false);
    }
    if (wake) core_->ready.notify_one();
    return TrySend::sent;
  }

  // Drops this end; the channel closes for the receiver when it was the last sender.
  void close() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard guard(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->ready.notify_all();
    core_.reset();
  }

  [[nodiscard]] bool is_open() const { return core_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Waits for the next item. `closed` once every sender is gone and the queue is empty.
  [[nodiscard]] std::expected<T, RecvError> recv() {
    if (!core_) return std::unexpected(RecvError::closed);
    std::unique_lock lock(core_->mutex);
    while (!ready_to_take()) {
      core_->receiver_asleep = true;
      core_->ready.wait(lock);
    }
    return take(lock);
  }

  // Waits for the next item until `deadline` (no wait once it has passed).
  [[nodiscard]] std::expected<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
    if (!core_) return std::unexpected(RecvError::closed);
    std::unique_lock lock(core_->mutex);
    while (!ready_to_take()) {
      core_->receiver_asleep = true;
      if (core_->ready.wait_until(lock, deadline) == std::cv_status::timeout && !ready_to_take()) {
        core_->receiver_asleep = false;
        return std::unexpected(RecvError::timed_out);
      }
    }
    return take(lock);
  }

  // Takes an item only when one is waiting.
  [[nodiscard]] std::expected<T, RecvError> try_recv() {
    if (!core_) return std::unexpected(RecvError::closed);
    std::unique_lock lock(core_->mutex);
    if (core_->items.empty() && core_->senders != 0) return std::unexpected(RecvError::timed_out);
    return take(lock);
  }

  // Drops this end: senders see closed from now on, and what was queued is discarded.
  void close() {
    if (!core_) return;
    std::deque<T> discarded;
    {
      std::lock_guard guard(core_->mutex);
      core_->receiver_alive = false;
      discarded.swap(core_->items);
    }
    core_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  // With the lock held: an item is waiting, or no sender is left.
  [[nodiscard]] bool ready_to_take() const { return !core_->items.empty() || core_->senders == 0; }

  std::expected<T, RecvError> take(std::unique_lock<std::mutex>&) {
    core_->receiver_asleep = false;
    if (core_->items.empty()) return std::unexpected(RecvError::closed);
    T item = std::move(core_->items.front());
    core_->items.pop_front();
    return item;
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A new channel with room for `capacity` items (at least one).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(core), Receiver<T>(std::move(core))};
}

}  // namespace wren
