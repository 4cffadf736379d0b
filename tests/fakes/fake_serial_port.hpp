#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/serial_port.hpp"

namespace wren::testing {

// The script and log of one fake port line, shared by the test and the port it opens. Each read
// takes the next scripted answer; with none scripted the line is idle and a read waits for one, or
// for a wake of the line's waker (then it answers 0 bytes, one read per wake), and times out after
// the idle wait (a millisecond unless set). Each write takes the next scripted answer (a count the port accepts, at most what
// was offered, or an error) and then runs its optional action; a write with nothing scripted fails
// the test.
class FakeSerialLine {
 public:
  void script_read(os::Result<std::vector<std::uint8_t>> answer);
  void script_write(os::Result<std::size_t> answer, std::function<void()> then = {});
  void set_idle_wait(std::chrono::milliseconds wait);

  [[nodiscard]] int timed_out_reads() const;  // idle reads that waited out the idle wait

  [[nodiscard]] std::vector<std::uint8_t> accepted() const;  // every byte the port took, in order
  [[nodiscard]] bool closed() const;
  // Waits until the port is closed (or `wait` passes); answers whether it is.
  bool wait_closed(std::chrono::milliseconds wait) const;

  // A port on `line`; dropping it marks the line closed.
  [[nodiscard]] static std::unique_ptr<os::SerialPort> open_port(std::shared_ptr<FakeSerialLine> line);
  // The waker of `line`'s ports; it holds a share of the line.
  [[nodiscard]] static std::shared_ptr<os::SerialWaker> waker_of(std::shared_ptr<FakeSerialLine> line);

 private:
  friend class FakeSerialPort;
  friend class FakeSerialWaker;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<os::Result<std::vector<std::uint8_t>>> reads_;
  struct Write {
    os::Result<std::size_t> answer;
    std::function<void()> then;
  };
  std::deque<Write> writes_;
  std::vector<std::uint8_t> accepted_;
  std::chrono::milliseconds idle_wait_{1};
  int wakes_ = 0;
  int timed_out_reads_ = 0;
  bool closed_ = false;
};

// Each `open` takes the next scripted answer: a line to open or a failure. An open with nothing
// scripted fails the test. Records the names and settings it was asked for.
class FakeSerialPorts final : public os::SerialPorts {
 public:
  void script_open(std::shared_ptr<FakeSerialLine> line);
  void script_open_failure(os::SerialOpenError error);

  std::expected<std::unique_ptr<os::SerialPort>, os::SerialOpenError> open(std::string_view port_name,
                                                                           const os::SerialSettings& settings) override;

  struct Opened {
    std::string name;
    os::SerialSettings settings;
  };
  [[nodiscard]] std::vector<Opened> opened() const;

 private:
  using Answer = std::expected<std::shared_ptr<FakeSerialLine>, os::SerialOpenError>;
  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<Opened> opened_;
};

}  // namespace wren::testing
