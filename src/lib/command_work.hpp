#pragma once

// The work behind each command, as one table. The dispatcher decodes arguments, runs an entry
// (on the delivering thread or on a blocking worker, as the command table says) and writes the
// answer; each module fills the entries it owns. An entry left empty makes its command unknown to
// the dispatcher, so nothing answers for work that does not exist.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/records.hpp"
#include "os/desktop.hpp"

namespace wren {

template <class T>
using Outcome = std::expected<T, std::string>;

struct CommandWork {
  // Blocking work (run on a worker of the blocking pool).
  std::function<Outcome<std::vector<Device>>()> list_ports;
  std::function<Outcome<std::uint64_t>(Device, Settings, std::optional<RecordingOptions>)> connect_serial;
  std::function<Outcome<std::uint64_t>(Device, std::optional<MonitorBackend>, std::optional<RecordingOptions>)>
      start_monitor;
  std::function<Outcome<VirtualPair>()> create_virtual_pair;
  std::function<Outcome<void>(std::string identity, std::string token)> delete_virtual_pair;
  std::function<Outcome<std::optional<SessionFile>>(os::WindowRef)> open_session_file;
  std::function<Outcome<bool>(os::WindowRef, SessionFile)> save_session_file;

  // `send_serial`: the checks and the queueing run in the task itself and answer the wait that a
  // blocking worker then performs.
  using SendWait = std::function<Outcome<void>()>;
  std::function<Outcome<SendWait>(std::uint64_t session_id, std::vector<std::uint8_t> bytes)> send_serial;

  // Synchronous work (run on the thread that delivers the call).
  std::function<Outcome<PollResult>(std::uint64_t session_id)> poll_serial;
  std::function<Outcome<PollResult>(std::uint64_t session_id)> disconnect_serial;
  std::function<Outcome<std::vector<VirtualPair>>()> list_owned_virtual_pairs;
};

}  // namespace wren
