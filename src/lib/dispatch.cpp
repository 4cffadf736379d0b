#include "lib/dispatch.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/json_text_value.hpp"
#include "base/json_writer.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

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
  // A failure text may carry a path or a system message that is not UTF-8.
  if (!channel_->answered.exchange(true)) channel_->deliver(false, lossy_utf8(text));
}

std::string_view usbpcap_download_url() { return WREN_USBPCAP_DOWNLOAD_URL; }

namespace {

// A call whose argument text has been checked, with the argument object's members (sorted by
// key, a repeated key keeping its last value; none when the text is no object). The members are
// views into the call's text, which outlives the invocation.
struct Invocation {
  std::string command;
  std::vector<std::pair<std::string, json::TextValue>> args;
  os::WindowRef window;
  Responder responder;

  [[nodiscard]] const json::TextValue* find(std::string_view key) const {
    auto found = std::lower_bound(args.begin(), args.end(), key,
                                  [](const auto& member, std::string_view wanted) { return member.first < wanted; });
    return found != args.end() && found->first == key ? &found->second : nullptr;
  }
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
    -> Result<typename std::invoke_result_t<Reader, const json::TextValue&>::value_type> {
  const json::TextValue* value = call.find(key);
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
    -> Result<std::optional<typename std::invoke_result_t<Reader, const json::TextValue&>::value_type>> {
  const json::TextValue* value = call.find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  auto read = reader(*value);
  if (!read) return std::unexpected(invalid_args(key, call.command, read.error()));
  return std::optional(std::move(*read));
}

// `deserialize_monitor_backend` already answers none for null.
Result<std::optional<MonitorBackend>> read_backend(const Invocation& call) {
  const json::TextValue* value = call.find("backend");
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

// ---- the commands: decoding in argument order, then the work ----------------------------------

// A body fails its call with the returned text (a decoding failure, a refused send); otherwise it
// has answered, or handed the answer to blocking work.
// The readers of the argument kinds, each as one callable.
constexpr auto u64_arg = [](const json::TextValue& value) { return json::read_u64(value); };
constexpr auto string_arg = [](const json::TextValue& value) { return json::read_string(value); };
// A payload is kept no longer than the longest that a send accepts, plus one: the send refuses a
// longer one by its length alone, so the rest of a huge array is only checked, never stored.
constexpr auto payload_arg = [](const json::TextValue& value) {
  return json::read_bytes_capped(value, max_send_payload + 1);
};
constexpr auto device_arg = [](const json::TextValue& value) { return device_from_json(value); };
constexpr auto settings_arg = [](const json::TextValue& value) { return settings_from_json(value); };
constexpr auto recording_arg = [](const json::TextValue& value) { return recording_options_from_json(value); };
constexpr auto document_arg = [](const json::TextValue& value) { return session_file_from_json(value); };

using Body = Result<void> (*)(const CommandContext& context, const Invocation& call);

Result<void> list_ports(const CommandContext& context, const Invocation& call) {
  answer_blocking<std::vector<Device>>(context.runtime, call.responder, context.work.list_ports, write_devices);
  return {};
}

// `poll_serial` and `disconnect_serial`: a session id in, what the session had gathered out.
template <auto entry>
Result<void> drain_serial(const CommandContext& context, const Invocation& call) {
  WREN_TRY(auto session_id, read_required(call, "sessionId", u64_arg));
  WREN_TRY(auto result, (context.work.*entry)(session_id));
  call.responder.succeed(write_poll_result(result));
  return {};
}

Result<void> send_serial(const CommandContext& context, const Invocation& call) {
  WREN_TRY(auto session_id, read_required(call, "sessionId", u64_arg));
  WREN_TRY(auto bytes, read_required(call, "bytes", payload_arg));
  WREN_TRY(auto wait, context.work.send_serial(session_id, std::move(bytes)));
  answer_blocking<void>(context.runtime, call.responder, std::move(wait), no_write);
  return {};
}

Result<void> connect_serial(const CommandContext& context, const Invocation& call) {
  WREN_TRY(auto device, read_required(call, "device", device_arg));
  WREN_TRY(auto settings, read_required(call, "settings", settings_arg));
  WREN_TRY(auto recording, read_optional(call, "recording", recording_arg));
  answer_blocking<std::uint64_t>(
      context.runtime, call.responder,
      [connect = context.work.connect_serial, device = std::move(device), settings = std::move(settings),
       recording = std::move(recording)] { return connect(device, settings, recording); },
      write_session_id);
  return {};
}

Result<void> start_monitor(const CommandContext& context, const Invocation& call) {
  WREN_TRY(auto device, read_required(call, "device", device_arg));
  WREN_TRY(auto backend, read_backend(call));
  WREN_TRY(auto recording, read_optional(call, "recording", recording_arg));
  answer_blocking<std::uint64_t>(
      context.runtime, call.responder,
      [start = context.work.start_monitor, device = std::move(device), backend,
       recording = std::move(recording)] { return start(device, backend, recording); },
      write_session_id);
  return {};
}

Result<void> create_virtual_pair(const CommandContext& context, const Invocation& call) {
  answer_blocking<VirtualPair>(context.runtime, call.responder, context.work.create_virtual_pair,
                               [](const VirtualPair& pair) {
                                 std::string out;
                                 serialize_virtual_pair(out, pair);
                                 return out;
                               });
  return {};
}

Result<void> delete_virtual_pair(const CommandContext& context, const Invocation& call) {
  WREN_TRY(auto identity, read_required(call, "identity", string_arg));
  WREN_TRY(auto token, read_required(call, "token", string_arg));
  answer_blocking<void>(
      context.runtime, call.responder,
      [remove = context.work.delete_virtual_pair, identity = std::move(identity), token = std::move(token)] {
        return remove(identity, token);
      },
      no_write);
  return {};
}

Result<void> list_owned_virtual_pairs(const CommandContext& context, const Invocation& call) {
  WREN_TRY(auto pairs, context.work.list_owned_virtual_pairs());
  call.responder.succeed(write_pairs(pairs));
  return {};
}

Result<void> pick_recording_folder(const CommandContext& context, const Invocation& call) {
  answer_blocking<std::optional<std::string>>(
      context.runtime, call.responder,
      [&desktop = context.desktop, window = call.window]() -> Result<std::optional<std::string>> {
        auto chosen = desktop.pick_folder(window, "Choose recording folder");
        if (!chosen) return std::unexpected(std::move(chosen.error().text));
        return std::move(*chosen);
      },
      write_folder_answer);
  return {};
}

Result<void> open_session_file(const CommandContext& context, const Invocation& call) {
  answer_blocking<std::optional<SessionFile>>(
      context.runtime, call.responder,
      [open = context.work.open_session_file, window = call.window] { return open(window); },
      write_session_file_answer);
  return {};
}

Result<void> save_session_file(const CommandContext& context, const Invocation& call) {
  WREN_TRY(auto document, read_required(call, "document", document_arg));
  answer_blocking<bool>(
      context.runtime, call.responder,
      [save = context.work.save_session_file, window = call.window, document = std::move(document)] {
        return save(window, document);
      },
      write_bool_answer);
  return {};
}

Result<void> open_usbpcap_download(const CommandContext& context, const Invocation& call) {
  if (!context.desktop.open_url(usbpcap_download_url())) {
    std::string text = "Could not open the browser. Visit ";
    text += usbpcap_download_url();
    text += " to download USBPcap.";
    return std::unexpected(std::move(text));
  }
  call.responder.succeed("null");
  return {};
}

// ---- the command table ----------------------------------------------------------------------

// Synchronous commands run on the thread that delivers the call; the others run as a task of the
// run time and move their blocking work to its blocking pool.
enum class Runs : std::uint8_t { sync, async };

// Whether this build has the work behind a command.
using Available = bool (*)(const CommandWork& work);

template <auto entry>
bool has(const CommandWork& work) {
  return bool(work.*entry);
}

bool always(const CommandWork&) { return true; }

struct CommandRow {
  std::string_view name;
  Runs runs;
  Available available;
  Body body;
};

constexpr CommandRow command_table[] = {
    {"list_serial", Runs::async, has<&CommandWork::list_ports>, list_ports},
    {"list_monitor_ports", Runs::async, has<&CommandWork::list_ports>, list_ports},
    {"poll_serial", Runs::sync, has<&CommandWork::poll_serial>, drain_serial<&CommandWork::poll_serial>},
    {"disconnect_serial", Runs::sync, has<&CommandWork::disconnect_serial>,
     drain_serial<&CommandWork::disconnect_serial>},
    {"send_serial", Runs::async, has<&CommandWork::send_serial>, send_serial},
    {"connect_serial", Runs::async, has<&CommandWork::connect_serial>, connect_serial},
    {"start_monitor", Runs::async, has<&CommandWork::start_monitor>, start_monitor},
    {"create_virtual_pair", Runs::async, has<&CommandWork::create_virtual_pair>, create_virtual_pair},
    {"delete_virtual_pair", Runs::async, has<&CommandWork::delete_virtual_pair>, delete_virtual_pair},
    {"list_owned_virtual_pairs", Runs::sync, has<&CommandWork::list_owned_virtual_pairs>, list_owned_virtual_pairs},
    {"pick_recording_folder", Runs::async, always, pick_recording_folder},
    {"open_session_file", Runs::async, has<&CommandWork::open_session_file>, open_session_file},
    {"save_session_file", Runs::async, has<&CommandWork::save_session_file>, save_session_file},
    {"open_usbpcap_download", Runs::sync, always, open_usbpcap_download},
};

// The row of a name: compared by length first, then byte for byte.
const CommandRow* match_command(std::string_view name) {
  for (const CommandRow& row : command_table) {
    if (row.name.size() == name.size() && row.name == name) return &row;
  }
  return nullptr;
}

void run_body(const CommandContext& context, Body body, const Invocation& call) {
  if (auto done = body(context, call); !done) call.responder.fail(std::move(done.error()));
}

// Checks the argument text and runs the command; a text that is no JSON at all is answered with
// the reader's syntax text.
template <class Run>
void parse_and_run(Call& call, Run run) {
  auto members = json::check_members(call.args_json);
  if (!members) return call.responder.fail(std::move(members.error()));
  run(Invocation{std::move(call.command), std::move(*members), call.window, call.responder});
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
  std::string text = "Command ";
  text += name;
  text += " not found";
  return text;
}

bool dispatch_command(CommandContext& context, Call call) {
  const CommandRow* row = match_command(call.command);
  if (row == nullptr || !row->available(context.work)) return false;
  const Body body = row->body;
  if (row->runs == Runs::sync) {
    parse_and_run(call, [&](const Invocation& invocation) { run_body(context, body, invocation); });
    return true;
  }
  context.runtime.spawn([&context, body, call = std::move(call)](std::uint64_t number) mutable {
    const Responder responder = call.responder;
    // A task that fails outside its blocking work (decoding, queueing) still answers its call.
    try {
      parse_and_run(call, [&](const Invocation& invocation) { run_body(context, body, invocation); });
    } catch (const std::exception& error) {
      responder.fail(TaskRuntime::panic_text(number, error.what()));
    } catch (...) {
      responder.fail(TaskRuntime::panic_text(number, nullptr));
    }
  });
  return true;
}

}  // namespace wren
