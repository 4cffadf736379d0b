// wren-invoke: drives the command surface headless. Reads one JSON object per line on standard
// input, {"id": N, "command": "name", "args": {...}}, runs it through dispatch_command on the real
// state and platform, and prints one line per answer as it arrives:
// {"id":N,"ok":<answer JSON>} or {"id":N,"error":"<failure text>"}.
// Dialogs are answered from the options: --choose PATH answers every folder, open and save dialog
// with PATH; --cancel (the default) cancels them.

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "backend.hpp"
#include "base/json.hpp"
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

  void wait_for_all() {
    std::unique_lock lock(mutex_);
    all_closed_.wait(lock, [this] { return open_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_closed_;
  unsigned open_ = 0;
};

int usage() {
  std::cerr << "usage: wren-invoke [--choose PATH | --cancel] < calls.jsonl\n";
  return 2;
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

  OptionDesktop desktop(choice);
  Output output;
  {
    auto app = wren::Backend::create(desktop);
    if (!app) {
      std::cerr << app.error() << '\n';
      return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      // The line is read in place, not as a tree: the arguments go on as their own text.
      if (auto checked = wren::json::check_value(line); !checked) {
        output.print("null", false, checked.error());
        continue;
      }
      const auto request = wren::json::TextValue(line).members();
      auto find = [&request](std::string_view key) -> const wren::json::TextValue* {
        for (const auto& [name, value] : request) {
          if (name == key) return &value;
        }
        return nullptr;
      };
      const wren::json::TextValue* id = find("id");
      const wren::json::TextValue* command = find("command");
      const wren::json::TextValue* args = find("args");
      std::string id_json = "null";
      if (id != nullptr) {
        id_json.clear();
        wren::json::write_value(id_json, *wren::json::parse_value(id->text()));
      }
      std::optional<std::string> name;
      if (command != nullptr) {
        if (auto text = wren::json::read_string(*command)) name = std::move(*text);
      }
      if (!name) {
        output.print(id_json, false, "a call needs a \"command\" string");
        continue;
      }
      std::string args_json = args != nullptr ? std::string(args->text()) : "{}";
      output.opened();
      wren::Call call{*name, std::move(args_json), nullptr,
                      wren::Responder([&output, id_json](bool ok, std::string payload) {
                        output.print(id_json, ok, payload);
                        output.closed();
                      })};
      if (!wren::dispatch_command((*app)->command_context(), std::move(call))) {
        output.print(id_json, false, wren::command_not_found_text(*name));
        output.closed();
      }
    }
    output.wait_for_all();
  }
  return 0;
}
