#pragma once

// Serial-port access: open a COM port by its name with line settings and a time-out, then read
// and write it. The open leaves the modem lines (DTR, RTS) as the driver has them and takes the
// port exclusively: a port that another opener holds is refused.
//
// Threads: `SerialPorts` may be used from any thread. One open `SerialPort` is used by one thread
// at a time; dropping it closes the port. Its `SerialWaker` may be used from any thread, also while
// a read waits and after the port has closed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "os/error.hpp"

namespace wren::os {

enum class Parity : std::uint8_t { none, odd, even };
enum class StopBits : std::uint8_t { one, two };
enum class FlowControl : std::uint8_t { none, software, hardware };

struct SerialSettings {
  std::uint32_t baud = 0;        // any rate the driver takes, not only the standard ones
  std::uint8_t data_bits = 8;    // 5 to 8
  Parity parity = Parity::none;
  StopBits stop_bits = StopBits::one;
  FlowControl flow_control = FlowControl::none;
  std::chrono::nanoseconds timeout{0};  // the longest a read or a write waits
};

// Cuts a port's read wait short, so the reading thread can turn to other work (a queued write)
// without waiting out the time-out. Shared: it stays usable after its port has closed, and then
// does nothing.
class SerialWaker {
 public:
  virtual ~SerialWaker() = default;

  // Makes one read of the port (the one waiting now, or else the next) answer 0 bytes at once.
  // Each call counts once: two calls before a read make two reads answer 0. Bytes that are there
  // come first; the wake then stays for a later read. Never fails in a way a caller could act on:
  // a lost wake only means that read waits out its time-out.
  virtual void wake() = 0;
};

// An open port.
class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Waits at most the time-out for bytes and answers those that have arrived (at least one, at
  // most the buffer's size) as soon as there are any; 0 bytes when the waker's wake is what ended
  // the wait. No byte within the time-out: an error of kind `timed_out`. An interrupted wait is
  // resumed inside the call. A port that has gone (the device was removed, the line hung up) is an
  // error with the system's text.
  [[nodiscard]] virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;

  // Writes as much of `bytes` as the port accepts within the time-out and answers the count
  // (possibly 0). An error after some bytes were accepted answers the count, so a caller learns
  // exactly what went out; a lasting error then comes back on the next call.
  [[nodiscard]] virtual Result<std::size_t> write(std::span<const std::uint8_t> bytes) = 0;

  // The port's waker, for the thread that hands this one work.
  [[nodiscard]] virtual std::shared_ptr<SerialWaker> waker() = 0;
};

// Why an open failed: `missing_device` when the port does not exist, its path is not found, or
// access is refused (which includes a port that another opener holds); `other` for everything else.
enum class OpenFailure : std::uint8_t { missing_device, other };

struct SerialOpenError {
  OpenFailure failure = OpenFailure::other;
  Error error;
};

class SerialPorts {
 public:
  virtual ~SerialPorts() = default;

  // Opens the port `port_name` ("COM" and its number) with `settings`.
  [[nodiscard]] virtual std::expected<std::unique_ptr<SerialPort>, SerialOpenError> open(
      std::string_view port_name, const SerialSettings& settings) = 0;
};

// The machine's ports, found by name through the same device model as `make_system_port_devices`.
[[nodiscard]] std::unique_ptr<SerialPorts> make_system_serial_ports();

}  // namespace wren::os
