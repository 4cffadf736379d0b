// wren-invoke: drives the command surface headless. Reads one JSON object per line on standard
// input, {"id": N, "command": "name", "args": {...}}, runs it through dispatch_command on the real
// state and platform, and prints one line per answer as it arrives:
// {"id":N,"ok":<answer JSON>} or {"id":N,"error":"<failure text>"}.
// Dialogs are answered from the options: --choose PATH answers every folder, open and save dialog
// with PATH; --cancel (the default) cancels them.
// At the end of standard input the driver waits for every answer, then ends the live session as
// `disconnect_serial` ends it. SIGTERM, SIGINT or SIGHUP end the session without waiting for the
// calls still open, and then end the driver by that signal.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend.hpp"
#include "base/json_text_value.hpp"
#include "base/json_writer.hpp"
#include "lib/dispatch.hpp"
#include "os/desktop.hpp"

namespace {

class OptionDesktop final : public wren::os::Desktop {
 public:
  explicit OptionDesktop(std::optional<std::string> choice) : choice_(std::move(choice)) {}

  wren::os::Result<std::optional<std::string>> pick_folder(wren::os::WindowRef, std::string_view) override {
    return choice_;
  }
  wren::os::Result<std::optional<std::string>> pick_open_file(wren::os::WindowRef, std::string_view,
                                                              const wren::os::FileType&) override {
    return choice_;
  }
  wren::os::Result<std::optional<std::string>> pick_save_file(wren::os::WindowRef, std::string_view,
                                                              const wren::os::FileType&, std::string_view) override {
    return choice_;
  }
  // A headless run has no browser to open.
  bool open_url(std::string_view) override { return false; }
  void show_error_box(std::string_view title, std::string_view text) override {
    std::cerr << title << ": " << text << '\n';
  }

 private:
  std::optional<std::string> choice_;
};

// Prints answers one line at a time and counts the calls still open.
class Output {
 public:
  void opened() {
    std::lock_guard guard(mutex_);
    ++open_;
  }

  void print(const std::string& id_json, bool ok, const std::string& payload) {
    std::string line = "{\"id\":" + id_json;
    if (ok) {
      line += ",\"ok\":" + payload;
    } else {
      line += ",\"error\":";
      wren::json::write_string(line, payload);
    }
    line += "}\n";
    std::lock_guard guard(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  void closed() {
    std::lock_guard guard(mutex_);
    --open_;
    if (open_ == 0) all_closed_.notify_all();
  }

  // Waits until every call has been answered, or at most `limit`; whether all were.
  bool wait_for_all(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return all_closed_.wait_for(lock, limit, [this] { return open_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_closed_;
  unsigned open_ = 0;
};

// A call's id written back as it came, in the compact form: an object's members in ascending
// order of their keys, each key once (the last of a repeated key).
void write_id(std::string& out, const wren::json::TextValue& id) {
  using Kind = wren::json::TextValue::Kind;
  if (id.kind() == Kind::array) {
    out += '[';
    id.for_each_element([&out, first = true](const wren::json::TextValue& element) mutable {
      if (!first) out += ',';
      first = false;
      write_id(out, element);
      return true;
    });
    out += ']';
  } else if (id.kind() == Kind::object) {
    out += '{';
    const auto members = id.members();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i != 0) out += ',';
      wren::json::write_string(out, members[i].first);
      out += ':';
      write_id(out, members[i].second);
    }
    out += '}';
  } else {
    wren::json::write_scalar(out, id.scalar());
  }
}

// The id of a call, or null when it has none.
std::string id_json_of(const wren::json::TextValue* id) {
  if (id == nullptr) return "null";
  std::string out;
  write_id(out, *id);
  return out;
}

int usage() {
  std::cerr << "usage: wren-invoke [--choose PATH | --cancel] < calls.jsonl\n";
  return 2;
}

// Hands one input line to the dispatcher; the answer is printed when it comes.
void run_line(wren::Backend& app, Output& output, std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  // The line is read in place, not as a tree, in one pass: the arguments go on as their own text.
  auto checked = wren::json::check_members(line);
  if (!checked) {
    // The caller waiting on this call's id still gets its answer when the id can be read.
    const auto id = wren::json::find_unchecked_member(line, "id");
    output.print(id_json_of(id ? &*id : nullptr), false, checked.error());
    return;
  }
  const auto& request = *checked;
  auto find = [&request](std::string_view key) -> const wren::json::TextValue* {
    for (const auto& [name, value] : request) {
      if (name == key) return &value;
    }
    return nullptr;
  };
  const wren::json::TextValue* id = find("id");
  const wren::json::TextValue* command = find("command");
  const wren::json::TextValue* args = find("args");
  const std::string id_json = id_json_of(id);
  std::optional<std::string> name;
  if (command != nullptr) {
    if (auto text = wren::json::read_string(*command)) name = std::move(*text);
  }
  if (!name) {
    output.print(id_json, false, "a call needs a \"command\" string");
    return;
  }
  std::string args_json = args != nullptr ? std::string(args->text()) : "{}";
  output.opened();
  wren::Call call{*name, std::move(args_json), nullptr,
                  wren::Responder([&output, id_json](bool ok, std::string payload) {
                    output.print(id_json, ok, payload);
                    output.closed();
                  })};
  if (!wren::dispatch_command(app.command_context(), std::move(call))) {
    output.print(id_json, false, wren::command_not_found_text(*name));
    output.closed();
  }
}

// The signal waiting in `endings` (a signalfd), or 0 when none is.
int take_ending(int endings) {
  signalfd_siginfo info{};
  if (::read(endings, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
  return static_cast<int>(info.ssi_signo);
}

// Reads standard input in large blocks and hands every line (without its line feed) to `on_line`,
// a last line without one included, until the input ends (answers 0) or a signal arrives in
// `endings` (answers its number; the rest of the input is left unread).
template <class OnLine>
int read_lines(int endings, OnLine&& on_line) {
  constexpr std::size_t block_size = std::size_t{1} << 20;
  std::vector<char> block(block_size);
  std::string pending;      // input after the last line handed on
  std::size_t scanned = 0;  // how much of `pending` is known to hold no line feed
  while (true) {
    pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {endings, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((waits[1].revents & POLLIN) != 0) {
      if (const int signal = take_ending(endings)) return signal;
    }
    if (waits[0].revents == 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, block.data(), block.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // the end, or an input that cannot be read any more
    pending.append(block.data(), static_cast<std::size_t>(n));
    std::size_t line_start = 0;
    while (const void* feed = std::memchr(pending.data() + scanned, '\n', pending.size() - scanned)) {
      const std::size_t line_end = static_cast<std::size_t>(static_cast<const char*>(feed) - pending.data());
      on_line(std::string_view(pending).substr(line_start, line_end - line_start));
      line_start = scanned = line_end + 1;
    }
    pending.erase(0, line_start);
    scanned = pending.size();
  }
  if (!pending.empty()) on_line(std::string_view(pending));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> choice;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--choose" && i + 1 < argc) {
      choice = argv[++i];
    } else if (arg == "--cancel") {
      choice.reset();
    } else {
      return usage();
    }
  }

  // Blocked before any thread starts, so that every thread inherits the block and the signals wait
  // in `endings` for the main loop, which ends the session before the driver goes.
  sigset_t ending_signals;
  ::sigemptyset(&ending_signals);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&ending_signals, signal);
  ::pthread_sigmask(SIG_BLOCK, &ending_signals, nullptr);
  const int endings = ::signalfd(-1, &ending_signals, SFD_CLOEXEC);
  if (endings < 0) {
    std::cerr << "wren-invoke: " << std::strerror(errno) << '\n';
    return 1;
  }
  // A reader of the answers that has gone must not end the driver with its session still open.
  std::signal(SIGPIPE, SIG_IGN);

  OptionDesktop desktop(choice);
  Output output;
  int ending = 0;
  {
    auto app = wren::Backend::create(wren::os::make_system_platform(), desktop);
    if (!app) {
      std::cerr << app.error() << '\n';
      return 1;
    }
    ending = read_lines(endings, [&](std::string_view line) { run_line(**app, output, line); });
    while (ending == 0 && !output.wait_for_all(std::chrono::milliseconds(50))) {
      pollfd wait{endings, POLLIN, 0};
      if (::poll(&wait, 1, 0) == 1) ending = take_ending(endings);
    }
    // Dropping the back end ends the live session; after a signal, calls still waiting to run are
    // cancelled rather than waited for.
  }
  if (ending != 0) {
    // The driver ends as the signal would have ended it, once its session has.
    std::signal(ending, SIG_DFL);
    ::pthread_sigmask(SIG_UNBLOCK, &ending_signals, nullptr);
    std::raise(ending);
  }
  return 0;
}
