/*
 * Serial port fakes that share one FakeSerialLine: FakeSerialPorts hands out a FakeSerialPort for
 * each scripted line, and that port's reads and writes take the line's queued answers under the
 * line's mutex. The line's condition variable ties the pieces together. Scripting a read, a wake
 * and destroying a port all notify it, so a blocked read or a test in wait_closed sees the change.
 * Ports and wakers each hold a shared_ptr to the line, so the line lives until the last of them
 * and the test let go of it.
 */
#include "fakes/fake_serial_port.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace wren::testing {

class FakeSerialWaker final : public os::SerialWaker {
 public:
  explicit FakeSerialWaker(std::shared_ptr<FakeSerialLine> line) : line_(std::move(line)) {}

  // Counts the wake under the lock and notifies after releasing it; each counted wake lets one
  // idle read return 0.
  void wake() override {
    {
      std::lock_guard guard(line_->mutex_);
      ++line_->wakes_;
    }
    line_->changed_.notify_all();
  }

 private:
  std::shared_ptr<FakeSerialLine> line_;
};

class FakeSerialPort final : public os::SerialPort {
 public:
  explicit FakeSerialPort(std::shared_ptr<FakeSerialLine> line) : line_(std::move(line)) {}
  // Marking the line closed and notifying is what wait_closed blocks on.
  ~FakeSerialPort() override {
    {
      std::lock_guard guard(line_->mutex_);
      line_->closed_ = true;
    }
    line_->changed_.notify_all();
  }

  os::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(line_->mutex_);
    // Waits at most the idle wait; with the default 1 ms an idle read returns almost at once.
    line_->changed_.wait_for(lock, line_->idle_wait_, [&] { return !line_->reads_.empty() || line_->wakes_ > 0; });
    // A queued answer wins over a pending wake: wakes are used up only when no answer is queued.
    if (line_->reads_.empty()) {
      if (line_->wakes_ > 0) {
        --line_->wakes_;
        return 0;
      }
      // Counted so a test can check how often the reader polled an idle line.
      ++line_->timed_out_reads_;
      return std::unexpected(os::error_from_errno(ETIMEDOUT));
    }
    auto answer = std::move(line_->reads_.front());
    line_->reads_.pop_front();
    if (!answer) return std::unexpected(answer.error());
    // An answer longer than the buffer fails the test but is still cut to the buffer: 10 scripted
    // bytes into a 4-byte buffer copy 4, and the other 6 are dropped.
    EXPECT_LE(answer->size(), buffer.size()) << "scripted read larger than the buffer";
    const std::size_t n = std::min(answer->size(), buffer.size());
    std::copy_n(answer->begin(), n, buffer.begin());
    return n;
  }

  os::Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    FakeSerialLine::Write write;
    {
      std::lock_guard guard(line_->mutex_);
      if (line_->writes_.empty()) {
        ADD_FAILURE() << "unscripted write of " << bytes.size() << " bytes";
        return std::unexpected(os::error_with_text("unscripted write"));
      }
      write = std::move(line_->writes_.front());
      line_->writes_.pop_front();
      // Only a successful answer logs bytes: answering 3 to an 8-byte write appends the first 3 to
      // accepted_ and returns 3; a scripted error logs nothing.
      if (write.answer) {
        EXPECT_LE(*write.answer, bytes.size()) << "scripted write accepts more than was offered";
        write.answer = std::min(*write.answer, bytes.size());
        line_->accepted_.insert(line_->accepted_.end(), bytes.begin(),
                                bytes.begin() + static_cast<std::ptrdiff_t>(*write.answer));
      }
    }
    // The action runs after the lock is released, so it may call script_read or other locking line
    // methods.
    if (write.then) write.then();
    return write.answer;
  }

  std::shared_ptr<os::SerialWaker> waker() override { return FakeSerialLine::waker_of(line_); }

 private:
  std::shared_ptr<FakeSerialLine> line_;
};

void FakeSerialLine::script_read(os::Result<std::vector<std::uint8_t>> answer) {
  {
    std::lock_guard guard(mutex_);
    reads_.push_back(std::move(answer));
  }
  changed_.notify_all();
}

// No notify here, since writes never wait for a script entry.
void FakeSerialLine::script_write(os::Result<std::size_t> answer, std::function<void()> then) {
  std::lock_guard guard(mutex_);
  writes_.push_back(Write{std::move(answer), std::move(then)});
}

void FakeSerialLine::set_idle_wait(std::chrono::milliseconds wait) {
  std::lock_guard guard(mutex_);
  idle_wait_ = wait;
}

int FakeSerialLine::timed_out_reads() const {
  std::lock_guard guard(mutex_);
  return timed_out_reads_;
}

std::vector<std::uint8_t> FakeSerialLine::accepted() const {
  std::lock_guard guard(mutex_);
  return accepted_;
}

bool FakeSerialLine::closed() const {
  std::lock_guard guard(mutex_);
  return closed_;
}

// True at once if already closed; false if the wait passes first.
bool FakeSerialLine::wait_closed(std::chrono::milliseconds wait) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, wait, [&] { return closed_; });
}

std::unique_ptr<os::SerialPort> FakeSerialLine::open_port(std::shared_ptr<FakeSerialLine> line) {
  return std::make_unique<FakeSerialPort>(std::move(line));
}

std::shared_ptr<os::SerialWaker> FakeSerialLine::waker_of(std::shared_ptr<FakeSerialLine> line) {
  return std::make_shared<FakeSerialWaker>(std::move(line));
}

void FakeSerialPorts::script_open(std::shared_ptr<FakeSerialLine> line) {
  std::lock_guard guard(mutex_);
  answers_.emplace_back(std::move(line));
}

void FakeSerialPorts::script_open_failure(os::SerialOpenError error) {
  std::lock_guard guard(mutex_);
  answers_.emplace_back(std::unexpected(std::move(error)));
}

std::expected<std::unique_ptr<os::SerialPort>, os::SerialOpenError> FakeSerialPorts::open(
    std::string_view port_name, const os::SerialSettings& settings) {
  Answer answer;
  {
    std::lock_guard guard(mutex_);
    // The request is logged before the script is checked, so unscripted and failing opens also
    // appear in opened().
    opened_.push_back(Opened{std::string(port_name), settings});
    if (answers_.empty()) {
      ADD_FAILURE() << "unscripted open of " << port_name;
      return std::unexpected(os::SerialOpenError{os::OpenFailure::other, os::error_with_text("unscripted open")});
    }
    answer = std::move(answers_.front());
    answers_.pop_front();
  }
  if (!answer) return std::unexpected(answer.error());
  return FakeSerialLine::open_port(std::move(*answer));
}

std::vector<FakeSerialPorts::Opened> FakeSerialPorts::opened() const {
  std::lock_guard guard(mutex_);
  return opened_;
}

}  // namespace wren::testing
