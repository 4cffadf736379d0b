// `dispatch_command` as a whole, with the work of every command answering at once: the name is
// one of the commands or any text, the arguments any text. A call is either not recognised (and
// never answered) or answered exactly once: a success with a JSON value, or a failure text, both
// UTF-8.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "lib/dispatch.hpp"
#include "support/json_tree.hpp"

namespace {

using namespace wren;

constexpr const char* command_names[] = {
    "list_serial",       "list_monitor_ports", "poll_serial",         "disconnect_serial",
    "send_serial",       "connect_serial",     "start_monitor",       "create_virtual_pair",
    "delete_virtual_pair", "list_owned_virtual_pairs", "pick_recording_folder", "open_session_file",
    "save_session_file", "open_usbpcap_download"};

// The desktop of a machine where every dialog is cancelled and no browser starts.
class CancellingDesktop final : public os::Desktop {
 public:
  os::Result<std::optional<std::string>> pick_folder(os::WindowRef, std::string_view) override { return std::nullopt; }
  os::Result<std::optional<std::string>> pick_open_file(os::WindowRef, std::string_view, const os::FileType&) override {
    return std::nullopt;
  }
  os::Result<std::optional<std::string>> pick_save_file(os::WindowRef, std::string_view, const os::FileType&,
                                                        std::string_view) override {
    return std::nullopt;
  }
  bool open_url(std::string_view) override { return false; }
  void show_error_box(std::string_view, std::string_view) override {}
};

CommandWork answering_work() {
  const Device device{"COM3", "USB Serial", "USB\\VID_0403&PID_6001\\A1"};
  CommandWork work;
  work.list_ports = [device] { return Result<std::vector<Device>>(std::vector<Device>{device}); };
  work.connect_serial = [](Device, Settings, std::optional<RecordingOptions>) { return Result<std::uint64_t>(1); };
  work.start_monitor = [](Device, std::optional<MonitorBackend>, std::optional<RecordingOptions>) {
    return Result<std::uint64_t>(2);
  };
  work.create_virtual_pair = [device] { return Result<VirtualPair>(VirtualPair{device, device, std::nullopt}); };
  work.delete_virtual_pair = [](std::string, std::string) { return Result<void>(); };
  work.open_session_file = [](os::WindowRef) { return Result<std::optional<SessionFile>>(std::nullopt); };
  work.save_session_file = [](os::WindowRef, SessionFile) { return Result<bool>(false); };
  work.send_serial = [](std::uint64_t, std::vector<std::uint8_t>) {
    return Result<SendWait>(SendWait([] { return Result<void>(); }));
  };
  work.poll_serial = [](std::uint64_t) { return Result<PollResult>(PollResult{}); };
  work.disconnect_serial = [](std::uint64_t) { return Result<PollResult>(PollResult{}); };
  work.list_owned_virtual_pairs = [] { return Result<std::vector<VirtualPair>>(std::vector<VirtualPair>{}); };
  return work;
}

struct Answers {
  std::mutex mutex;
  int count = 0;
  std::promise<std::pair<bool, std::string>> first;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static TaskRuntime runtime;
  static CancellingDesktop desktop;
  static CommandContext context{answering_work(), runtime, desktop};
  if (size == 0) return 0;

  // The first byte picks a command name (or takes the name from the text up to a NUL).
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string name;
  if (data[0] < std::size(command_names)) {
    name = command_names[data[0]];
  } else {
    const std::size_t end = text.find('\0');
    name = std::string(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }

  auto answers = std::make_shared<Answers>();
  auto answered = answers->first.get_future();
  Responder responder([answers](bool ok, std::string payload) {
    std::lock_guard guard(answers->mutex);
    if (++answers->count == 1) answers->first.set_value({ok, std::move(payload)});
  });
  const bool recognised = dispatch_command(context, Call{name, std::string(text), nullptr, responder});
  if (!recognised) {
    std::lock_guard guard(answers->mutex);
    if (answers->count != 0) std::abort();
    return 0;
  }
  if (answered.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();
  const auto [ok, payload] = answered.get();
  if (!is_valid_utf8(payload)) std::abort();
  if (ok && !json::parse_value(payload)) std::abort();
  if (!ok && payload.empty()) std::abort();
  return 0;
}
