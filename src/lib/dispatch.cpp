#include "lib/dispatch.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace wren {

// ---- the answer channel ----------------------------------------------------------------------

struct Responder::Channel {
  Deliver deliver;
  std::atomic<bool> answered{false};
};

Responder::Responder(Deliver deliver) : channel_(std::make_shared<Channel>()) {
  channel_->deliver = std::move(deliver);
}

void Responder::succeed(std::string json_text) const {
  if (!channel_->answered.exchange(true)) channel_->deliver(true, std::move(json_text));
}

void Responder::fail(std::string text) const {
  if (!channel_->answered.exchange(true)) channel_->deliver(false, std::move(text));
}

std::string_view usbpcap_download_url() { return WREN_USBPCAP_DOWNLOAD_URL; }

namespace {

enum class Command {
  list_serial,
  list_monitor_ports,
  poll_serial,
  disconnect_serial,
  send_serial,
  connect_serial,
  start_monitor,
  create_virtual_pair,
  delete_virtual_pair,
  list_owned_virtual_pairs,
  pick_recording_folder,
  open_session_file,
  save_session_file,
  open_usbpcap_download,
};

// Selects by length first (the names are 11 to 24 characters long), then compares the few names
// of that length.
std::optional<Command> match_command(std::string_view name) {
  struct Candidate {
    std::string_view name;
    Command command;
  };
  auto pick = [name](std::initializer_list<Candidate> candidates) -> std::optional<Command> {
    for (const auto& candidate : candidates) {
      if (candidate.name == name) return candidate.command;
    }
    return std::nullopt;
  };
  switch (name.size()) {
    case 11:
      return pick({{"list_serial", Command::list_serial},
                   {"poll_serial", Command::poll_serial},
                   {"send_serial", Command::send_serial}});
    case 13: return pick({{"start_monitor", Command::start_monitor}});
    case 14: return pick({{"connect_serial", Command::connect_serial}});
    case 17:
      return pick({{"disconnect_serial", Command::disconnect_serial},
                   {"open_session_file", Command::open_session_file},
                   {"save_session_file", Command::save_session_file}});
    case 18: return pick({{"list_monitor_ports", Command::list_monitor_ports}});
    case 19:
      return pick({{"create_virtual_pair", Command::create_virtual_pair},
                   {"delete_virtual_pair", Command::delete_virtual_pair}});
    case 21:
      return pick({{"pick_recording_folder", Command::pick_recording_folder},
                   {"open_usbpcap_download", Command::open_usbpcap_download}});
    case 24: return pick({{"list_owned_virtual_pairs", Command::list_owned_virtual_pairs}});
    default: return std::nullopt;
  }
}

// A call whose argument text has been parsed.
struct Invocation {
  std::string command;
  json::Value args;
  os::WindowRef window;
  Responder responder;
};

// ---- argument decoding ----------------------------------------------------------------------

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

template <class Reader>
auto read_required(const Invocation& call, std::string_view key, Reader reader)
    -> Result<typename std::invoke_result_t<Reader, const json::Value&>::value_type> {
  const json::Value* value = call.args.find(key);
  if (value == nullptr) {
    std::string missing = "command " + call.command + " missing required key ";
    missing += key;
    return std::unexpected(invalid_args(key, call.command, missing));
  }
  auto read = reader(*value);
  if (!read) return std::unexpected(invalid_args(key, call.command, read.error()));
  return std::move(*read);
}

// An optional argument: absent or null is none, anything else goes to the reader.
template <class Reader>
auto read_optional(const Invocation& call, std::string_view key, Reader reader)
    -> Result<std::optional<typename std::invoke_result_t<Reader, const json::Value&>::value_type>> {
  const json::Value* value = call.args.find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  auto read = reader(*value);
  if (!read) return std::unexpected(invalid_args(key, call.command, read.error()));
  return std::optional(std::move(*read));
}

// `deserialize_monitor_backend` already answers none for null.
Result<std::optional<MonitorBackend>> read_backend(const Invocation& call) {
  const json::Value* value = call.args.find("backend");
  if (value == nullptr) return std::nullopt;
  auto read = deserialize_monitor_backend(*value);
  if (!read) return std::unexpected(invalid_args("backend", call.command, read.error()));
  return *read;
}

// ---- answers --------------------------------------------------------------------------------

std::string write_devices(const std::vector<Device>& devices) {
  std::string out = "[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (i != 0) out += ',';
    serialize_device(out, devices[i]);
  }
  out += ']';
  return out;
}

std::string write_pairs(const std::vector<VirtualPair>& pairs) {
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i != 0) out += ',';
    serialize_virtual_pair(out, pairs[i]);
  }
  out += ']';
  return out;
}

std::string write_poll_result(const PollResult& result) {
  std::string out;
  out.reserve(128);
  serialize_poll_result(out, result);
  return out;
}

std::string write_session_id(std::uint64_t id) {
  std::string out;
  json::write_u64(out, id);
  return out;
}

std::string write_bool_answer(bool value) { return value ? "true" : "false"; }

std::string write_session_file_answer(const std::optional<SessionFile>& file) {
  if (!file) return "null";
  std::string out;
  serialize_session_file(out, *file);
  return out;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xe0) == 0xc0) {
      length = 2;
      code = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3;
      code = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    const bool overlong = (length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

Result<std::string> write_folder_answer(const std::optional<std::string>& folder) {
  if (!folder) return "null";
  if (!is_valid_utf8(*folder)) {
    return std::unexpected(std::string("JSON error: path contains invalid UTF-8 characters"));
  }
  std::string out;
  json::write_string(out, *folder);
  return out;
}

void answer(const Responder& responder, Result<std::string> text) {
  if (text) {
    responder.succeed(std::move(*text));
  } else {
    responder.fail(std::move(text.error()));
  }
}

// Runs `work` on a blocking worker and answers with `write` of its value (void work answers null).
template <class T, class Write>
void answer_blocking(TaskRuntime& runtime, const Responder& responder, std::function<Result<T>()> work, Write write) {
  runtime.spawn_blocking<Result<T>>(std::move(work), [responder, write](Result<Result<T>> done) {
    if (!done) return responder.fail(std::move(done.error()));
    if (!*done) return responder.fail(std::move(done->error()));
    if constexpr (std::is_void_v<T>) {
      (void)write;
      responder.succeed("null");
    } else {
      answer(responder, Result<std::string>(write(**done)));  // a writer may refuse (a path)
    }
  });
}

constexpr auto no_write = [](auto&&...) { return std::string(); };

// The body of an asynchronous command task: decode in table order, then hand the work to the
// blocking pool.
void run_async(const CommandContext& context, Command command, const Invocation& call) {
  const CommandWork& work = context.work;
  TaskRuntime& runtime = context.runtime;
  const Responder& responder = call.responder;
  switch (command) {
    case Command::list_serial:
    case Command::list_monitor_ports:
      return answer_blocking<std::vector<Device>>(runtime, responder, work.list_ports, write_devices);
    case Command::send_serial: {
      auto session_id = read_required(call, "sessionId", json::read_u64);
      if (!session_id) return responder.fail(session_id.error());
      auto bytes = read_required(call, "bytes", json::read_bytes);
      if (!bytes) return responder.fail(bytes.error());
      auto wait = work.send_serial(*session_id, std::move(*bytes));
      if (!wait) return responder.fail(wait.error());
      return answer_blocking<void>(runtime, responder, std::move(*wait), no_write);
    }
    case Command::connect_serial: {
      auto device = read_required(call, "device", device_from_json);
      if (!device) return responder.fail(device.error());
      auto settings = read_required(call, "settings", settings_from_json);
      if (!settings) return responder.fail(settings.error());
      auto recording = read_optional(call, "recording", recording_options_from_json);
      if (!recording) return responder.fail(recording.error());
      return answer_blocking<std::uint64_t>(
          runtime, responder,
          [connect = work.connect_serial, device = std::move(*device), settings = std::move(*settings),
           recording = std::move(*recording)] { return connect(device, settings, recording); },
          write_session_id);
    }
    case Command::start_monitor: {
      auto device = read_required(call, "device", device_from_json);
      if (!device) return responder.fail(device.error());
      auto backend = read_backend(call);
      if (!backend) return responder.fail(backend.error());
      auto recording = read_optional(call, "recording", recording_options_from_json);
      if (!recording) return responder.fail(recording.error());
      return answer_blocking<std::uint64_t>(
          runtime, responder,
          [start = work.start_monitor, device = std::move(*device), backend = *backend,
           recording = std::move(*recording)] { return start(device, backend, recording); },
          write_session_id);
    }
    case Command::create_virtual_pair:
      return answer_blocking<VirtualPair>(runtime, responder, work.create_virtual_pair, [](const VirtualPair& pair) {
        std::string out;
        serialize_virtual_pair(out, pair);
        return out;
      });
    case Command::delete_virtual_pair: {
      auto identity = read_required(call, "identity", json::read_string);
      if (!identity) return responder.fail(identity.error());
      auto token = read_required(call, "token", json::read_string);
      if (!token) return responder.fail(token.error());
      return answer_blocking<void>(
          runtime, responder,
          [remove = work.delete_virtual_pair, identity = std::move(*identity), token = std::move(*token)] {
            return remove(identity, token);
          },
          no_write);
    }
    case Command::pick_recording_folder:
      return answer_blocking<std::optional<std::string>>(
          runtime, responder,
          [&desktop = context.desktop, window = call.window]() -> Result<std::optional<std::string>> {
            auto chosen = desktop.pick_folder(window);
            if (!chosen) return std::unexpected(std::move(chosen.error().text));
            return std::move(*chosen);
          },
          write_folder_answer);
    case Command::open_session_file:
      return answer_blocking<std::optional<SessionFile>>(
          runtime, responder, [open = work.open_session_file, window = call.window] { return open(window); },
          write_session_file_answer);
    case Command::save_session_file: {
      auto document = read_required(call, "document", session_file_from_json);
      if (!document) return responder.fail(document.error());
      return answer_blocking<bool>(
          runtime, responder,
          [save = work.save_session_file, window = call.window, document = std::move(*document)] {
            return save(window, document);
          },
          write_bool_answer);
    }
    case Command::poll_serial:
    case Command::disconnect_serial:
    case Command::list_owned_virtual_pairs:
    case Command::open_usbpcap_download:
      break;  // synchronous, never here
  }
}

// A synchronous command, on the delivering thread.
void run_sync(const CommandContext& context, Command command, const Invocation& call) {
  const CommandWork& work = context.work;
  switch (command) {
    case Command::poll_serial:
    case Command::disconnect_serial: {
      auto session_id = read_required(call, "sessionId", json::read_u64);
      if (!session_id) return call.responder.fail(session_id.error());
      auto result = command == Command::poll_serial ? work.poll_serial(*session_id) : work.disconnect_serial(*session_id);
      if (!result) return call.responder.fail(std::move(result.error()));
      return call.responder.succeed(write_poll_result(*result));
    }
    case Command::list_owned_virtual_pairs: {
      auto pairs = work.list_owned_virtual_pairs();
      if (!pairs) return call.responder.fail(std::move(pairs.error()));
      return call.responder.succeed(write_pairs(*pairs));
    }
    case Command::open_usbpcap_download: {
      if (context.desktop.open_url(usbpcap_download_url())) return call.responder.succeed("null");
      std::string text = "Could not open the browser. Visit ";
      text += usbpcap_download_url();
      text += " to download USBPcap.";
      return call.responder.fail(std::move(text));
    }
    default:
      break;
  }
}

bool is_sync(Command command) {
  return command == Command::poll_serial || command == Command::disconnect_serial ||
         command == Command::list_owned_virtual_pairs || command == Command::open_usbpcap_download;
}

// Whether this build has the work behind a command.
bool has_work(const CommandWork& work, Command command) {
  switch (command) {
    case Command::list_serial:
    case Command::list_monitor_ports: return bool(work.list_ports);
    case Command::poll_serial: return bool(work.poll_serial);
    case Command::disconnect_serial: return bool(work.disconnect_serial);
    case Command::send_serial: return bool(work.send_serial);
    case Command::connect_serial: return bool(work.connect_serial);
    case Command::start_monitor: return bool(work.start_monitor);
    case Command::create_virtual_pair: return bool(work.create_virtual_pair);
    case Command::delete_virtual_pair: return bool(work.delete_virtual_pair);
    case Command::list_owned_virtual_pairs: return bool(work.list_owned_virtual_pairs);
    case Command::open_session_file: return bool(work.open_session_file);
    case Command::save_session_file: return bool(work.save_session_file);
    case Command::pick_recording_folder:
    case Command::open_usbpcap_download: return true;
  }
  return false;
}

// Parses the argument text and runs the command; a text that is no JSON at all is answered with
// the reader's syntax text.
template <class Run>
void parse_and_run(Call& call, Run run) {
  auto args = json::parse_value(call.args_json);
  if (!args) return call.responder.fail(std::move(args.error()));
  run(Invocation{std::move(call.command), std::move(*args), call.window, call.responder});
}

}  // namespace

bool dispatch_command(CommandContext& context, Call call) {
  const std::optional<Command> command = match_command(call.command);
  if (!command || !has_work(context.work, *command)) return false;
  if (is_sync(*command)) {
    parse_and_run(call, [&](const Invocation& invocation) { run_sync(context, *command, invocation); });
    return true;
  }
  context.runtime.spawn([&context, command = *command, call = std::move(call)](std::uint64_t number) mutable {
    const Responder responder = call.responder;
    // A task that fails outside its blocking work (decoding, queueing) still answers its call.
    try {
      parse_and_run(call, [&](const Invocation& invocation) { run_async(context, command, invocation); });
    } catch (const std::exception& error) {
      responder.fail(TaskRuntime::panic_text(number, error.what()));
    } catch (...) {
      responder.fail(TaskRuntime::panic_text(number, nullptr));
    }
  });
  return true;
}

}  // namespace wren
