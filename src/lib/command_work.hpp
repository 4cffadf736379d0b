#pragma once

// The work behind each command, as one table. The dispatcher decodes arguments, runs an entry
// (on the delivering thread or on a blocking worker, as the command table says) and writes the
// answer; each module fills the entries it owns. An entry left empty makes its command unknown to
// the dispatcher, so nothing answers for work that does not exist.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "lib/records.hpp"
#include "os/desktop.hpp"

namespace wren {

// The longest payload that `send_serial` takes; the dispatcher keeps no more of an argument than
// that and one byte, which the send then refuses by its length.
inline constexpr std::size_t max_send_payload = 4096;

// The wait of one send: null (success) or its error text.
using SendWait = std::function<Result<void>()>;

struct CommandWork {
  // Blocking work (run on a worker of the blocking pool).
  std::function<Result<std::vector<Device>>()> list_ports;
  std::function<Result<std::uint64_t>(Device, Settings, std::optional<RecordingOptions>)> connect_serial;
  std::function<Result<std::uint64_t>(Device, std::optional<MonitorBackend>, std::optional<RecordingOptions>)>
      start_monitor;
  std::function<Result<VirtualPair>()> create_virtual_pair;
  std::function<Result<void>(std::string identity, std::string token)> delete_virtual_pair;
  std::function<Result<std::optional<SessionFile>>(os::WindowRef)> open_session_file;
  // By reference: the decoded document is not copied again for the save.
  std::function<Result<bool>(os::WindowRef, const SessionFile&)> save_session_file;

  // `send_serial`: the checks and the queueing run in the task itself and answer the wait that a
  // blocking worker then performs.
  std::function<Result<SendWait>(std::uint64_t session_id, std::vector<std::uint8_t> bytes)> send_serial;

  // Synchronous work (run on the thread that delivers the call).
  std::function<Result<PollResult>(std::uint64_t session_id)> poll_serial;
  std::function<Result<PollResult>(std::uint64_t session_id)> disconnect_serial;
  std::function<Result<std::vector<VirtualPair>>()> list_owned_virtual_pairs;
};

}  // namespace wren
