// A stand-in for the companion's capture mode that the bridge tests start through the real
// launch path: it takes the same three arguments, connects to the capture pipe through the real
// platform layer and then plays the script named by WREN_SCRIPTED_TAPLINE_SCRIPT, one step a line:
//
//   connect            connect to the pipe named by the token, made by the process of argument 2
//   foreign            first have a child process connect; returns once the server dropped it
//   send TEXT          write TEXT and a line feed in one write ("\n" in TEXT writes a line feed)
//   raw TEXT           write TEXT without a line feed
//   issue-line N       write an Issue frame line of exactly N bytes, then its line feed
//   sleep MS           pause
//   await-stop         read one byte (at most 10 s) and log it as "received X"
//   extra              log how many more bytes wait, as "then N bytes"
//   kill               end by SIGKILL
//   exit CODE          end with CODE
//
// Every step that fails ends the program with exit code 3 after logging it. The log
// (WREN_SCRIPTED_TAPLINE_LOG) gets the arguments first. A test fixture only: no product path
// reaches it.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/capture_pipe.hpp"

namespace {

std::ofstream log_file;

[[noreturn]] void fail(const std::string& what) {
  log_file << "failed: " << what << std::endl;
  std::exit(3);
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Waits at most 10 s for a byte or the end; false on time-out.
bool wait_readable(wren::os::CapturePipeConnection& connection) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto waiting = connection.bytes_waiting();
    if (!waiting || *waiting > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const char* script_path = std::getenv("WREN_SCRIPTED_TAPLINE_SCRIPT");
  const char* log_path = std::getenv("WREN_SCRIPTED_TAPLINE_LOG");
  if (script_path == nullptr || log_path == nullptr || argc != 4) return 2;
  log_file.open(log_path, std::ios::app);
  log_file << "args: " << argv[1] << " " << argv[2] << " " << argv[3] << std::endl;
  const std::string name = std::string("Wrenport-USBPcap-") + argv[1];
  const auto server = static_cast<std::uint32_t>(std::stoul(argv[2]));
  auto pipes = wren::os::make_system_capture_pipes();
  std::unique_ptr<wren::os::CapturePipeConnection> connection;

  auto write = [&](const std::string& bytes) {
    if (!connection) fail("write before connect");
    auto written = connection->write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!written) fail("write: " + written.error().text);
  };

  std::ifstream script(script_path);
  std::string line;
  while (std::getline(script, line)) {
    std::istringstream words(line);
    std::string step;
    words >> step;
    std::string rest;
    std::getline(words >> std::ws, rest);
    if (step == "connect") {
      auto made = pipes->connect(name, server);
      if (!made) fail("connect: " + made.error().text);
      connection = std::move(*made);
    } else if (step == "foreign") {
      int ready[2];
      if (::pipe(ready) != 0) fail("pipe");
      const pid_t child = ::fork();
      if (child == 0) {
        auto other = pipes->connect(name, server);
        if (!other) ::_exit(1);
        (void)::write(ready[1], "c", 1);
        std::uint8_t byte = 0;
        auto read = (*other)->read(std::span(&byte, 1));
        ::_exit(read && *read == 0 ? 0 : 1);
      }
      char signal_byte = 0;
      if (::read(ready[0], &signal_byte, 1) != 1) fail("foreign client did not connect");
      int status = 0;
      ::waitpid(child, &status, 0);
      log_file << "foreign client dropped: " << (WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "yes" : "no")
               << std::endl;
    } else if (step == "send") {
      write(unescape(rest) + "\n");
    } else if (step == "raw") {
      write(unescape(rest));
    } else if (step == "issue-line") {
      const std::size_t length = std::stoul(rest);
      write("{\"Issue\":\"" + std::string(length - 12, 'x') + "\"}\n");
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(rest)));
    } else if (step == "await-stop") {
      if (!connection || !wait_readable(*connection)) fail("no stop byte");
      std::uint8_t byte = 0;
      auto read = connection->read(std::span(&byte, 1));
      if (!read || *read != 1) fail("stop byte read");
      log_file << "received " << static_cast<char>(byte) << std::endl;
    } else if (step == "extra") {
      auto waiting = connection->bytes_waiting();
      if (!waiting) fail("peek: " + waiting.error().text);
      log_file << "then " << *waiting << " bytes" << std::endl;
    } else if (step == "kill") {
      log_file.flush();
      ::kill(::getpid(), SIGKILL);
    } else if (step == "exit") {
      log_file.flush();
      return std::stoi(rest);
    } else if (!step.empty()) {
      fail("unknown step " + step);
    }
  }
  return 0;
}
