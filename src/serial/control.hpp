#pragma once

// The Control session: a COM port opened with the user's line settings, an I/O thread
// "wren-serial-control" that writes queued payloads and reads what arrives, and every chunk
// written (TX) and read (RX) recorded in the session's traffic buffer, optionally also on disk.
//
// Threads: `connect_serial_session` runs on a blocking worker and holds the `SerialState` lock for
// its whole run (both inventory reads and the open included). `send_serial` runs in the command's
// task and holds the lock only to check the slot and queue its request; the wait it returns runs
// on a blocking worker. The I/O thread never takes the `SerialState` lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "base/worker_thread.hpp"
#include "lib/command_work.hpp"
#include "lib/records.hpp"
#include "os/files.hpp"
#include "os/port_devices.hpp"
#include "os/random.hpp"
#include "os/serial_port.hpp"
#include "recording/traffic_buffer.hpp"
#include "serial/session_state.hpp"

namespace wren {

inline constexpr std::size_t send_queue_capacity = 4;
inline constexpr std::size_t control_read_buffer_size = 4096;
inline constexpr std::chrono::nanoseconds control_port_timeout{40'000'000};
inline constexpr std::string_view control_io_thread_name = "wren-serial-control";
inline constexpr std::string_view send_queue_error_text = "The serial send queue is full or the connection closed.";

// What a Control start needs of the platform. The references must outlive every session started
// with them: the recording writer uses `files` until its recording has ended.
struct ControlPlatform {
  os::PortDevices& devices;
  os::SerialPorts& ports;
  os::Files& files;
  os::Random& random;
};

// Starts a Control session on `device` (still listed with the same name and identity) with
// `settings`, recording to disk with source "control" when `recording` is given. Answers the new
// session id, or the first failure: "Serial state unavailable.", "Disconnect the current serial
// session first.", the inventory's text, "The selected device changed. Refresh the port list.",
// the settings texts, the open texts of `describe_open_error`, "The selected device changed during
// open. Refresh the port list.", the recording's text, "Could not start serial I/O. {err}". The
// session id is drawn after the second inventory read, so every later failure uses it up.
[[nodiscard]] Result<std::uint64_t> connect_serial_session(SerialState& state, const ControlPlatform& platform,
                                                           const Device& device, const Settings& settings,
                                                           const std::optional<RecordingOptions>& recording);

// The device of `list` with the same name and identity (byte for byte), or nothing.
[[nodiscard]] const Device* find_port(const std::vector<Device>& list, const Device& device);

// The answer to a failed open of `port`: "Port unavailable: {port} may be busy, disconnected, or
// restricted. {err}" for a missing (or refused) device, "Could not open {port}. {err}" otherwise.
[[nodiscard]] std::string describe_open_error(std::string_view port, const os::SerialOpenError& error);

// Command `send_serial`: checks the payload (1 to 4096 bytes) and the session, queues the payload
// without waiting, wakes the I/O thread's read so the request is written without waiting out the
// read time-out, and returns the wait for its outcome. Errors: "Send a payload of 1 to 4096
// bytes.", "Serial state unavailable.", "The serial session is closed.", "Sending is available in
// Control.", "The serial send queue is full or the connection closed.".
[[nodiscard]] Result<SendWait> send_serial(SerialState& state, std::uint64_t session_id,
                                           std::vector<std::uint8_t> bytes);

// Waits, without a time limit, for the I/O thread's reply to one send; a reply queue that closes
// unanswered gives "The serial session closed before the send completed.".
[[nodiscard]] Result<void> send_serial_wait(Receiver<Result<void>>& reply);

// The I/O loop: each pass takes at most one queued send and writes it whole (or fails), records
// what the port accepted, replies, then reads once (waiting at most the port's time-out, or until
// the port's waker cuts the wait short with 0 bytes). Returns
// when the stop flag is seen or a read fails with anything but a time-out (posting "Serial
// connection ended. {err}").
void run_control_io(os::SerialPort& port, Receiver<SendRequest>& queue, const StopFlag& stop,
                    PoisonMutex<TrafficBuffer>& buffer);

// Starts the thread "wren-serial-control" running `run_control_io`; the thread owns the port, the
// queue's receiving end and its shares, and releases them (queue first, port last) when it ends.
[[nodiscard]] std::expected<WorkerThread, os::Error> control_io_thread(std::unique_ptr<os::SerialPort> port,
                                                                       Receiver<SendRequest> queue,
                                                                       SharedStopFlag stop,
                                                                       SharedTrafficBuffer buffer);

}  // namespace wren
