// How long a Control send waits: a session on a pseudo-terminal (the sysfs device model over a
// fixture tree, the Linux serial layer, the real I/O thread) takes 200 sends of PING CR LF, one at
// a time, each timed from `send_serial` to the end of its wait, the moment the front end learns the
// bytes went out. The sends come at gaps of 0 to 35 ms in steps of 5, so they meet the I/O
// thread's 40 ms read at every phase. The reference, in the same run, is a bare write(2) of the
// same bytes to another pty. Run by bench/run.sh.
//
// Columns: send_median_ms, send_p95_ms, send_max_ms; bare_median_ms (the bare write's median).

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_sysfs_tree.hpp"
#include "fakes/pty_pair.hpp"
#include "os/files.hpp"
#include "os/linux/serial_device.hpp"
#include "os/linux/sysfs_port_devices.hpp"
#include "os/random.hpp"
#include "serial/control.hpp"
#include "support/test_support.hpp"
#include "windows_ports.hpp"

namespace wren {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int sends = 200;
const std::string request = "PING\r\n";

double quantile_ms(std::vector<double> ms, double q) {
  std::sort(ms.begin(), ms.end());
  const auto index = static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1) + 0.5);
  return ms[index];
}

std::chrono::milliseconds gap(int i) { return 5ms * (i % 8); }

// The send times of one session, in milliseconds; empty when the session could not start.
std::vector<double> send_times(benchmark::State& state) {
  testing::TempDir dir;
  testing::FakeSysfsTree tree(dir.path());
  testing::PtyPair pty;
  tree.add_usb_serial("1-2", "0403", "6001", "A1", "FT232R USB UART", "ttyUSB0");
  tree.link_node("ttyUSB0", pty.path());
  auto devices = os::make_sysfs_port_devices(tree.roots());
  auto ports = os::make_sysfs_serial_ports(tree.roots());
  auto files = os::make_system_files();
  auto random = os::make_system_random();
  ControlPlatform platform{*devices, *ports, *files, *random};
  SerialState serial;
  auto listed = enumerate_com_ports(*devices);
  if (!listed || listed->empty()) {
    state.SkipWithError("the port is not listed");
    return {};
  }
  auto id = connect_serial_session(serial, platform, listed->front(), Settings{115200, 8, "none", 1, "none"},
                                   std::nullopt);
  if (!id) {
    state.SkipWithError(id.error().c_str());
    return {};
  }
  const std::vector<std::uint8_t> bytes(request.begin(), request.end());
  std::vector<double> times;
  for (int i = 0; i < sends; ++i) {
    std::this_thread::sleep_for(gap(i));
    const auto start = Clock::now();
    auto wait = send_serial(serial, *id, bytes);
    const Result<void> outcome = wait ? (*wait)() : Result<void>(std::unexpected(wait.error()));
    const auto end = Clock::now();
    if (!outcome) {
      state.SkipWithError(outcome.error().c_str());
      break;
    }
    times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    if (pty.read(request.size()) != request) {
      state.SkipWithError("the peer did not receive the request");
      break;
    }
  }
  (void)disconnect_serial(serial, *id);
  return times;
}

std::vector<double> bare_write_times() {
  testing::PtyPair pty;
  const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  std::vector<double> times;
  for (int i = 0; i < sends && fd >= 0; ++i) {
    const auto start = Clock::now();
    const bool written = ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
    const auto end = Clock::now();
    if (!written) break;
    times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    (void)pty.read(request.size());  // the line is not raw: CR LF may come back as CR CR LF
  }
  if (fd >= 0) ::close(fd);
  return times;
}

void BM_ControlSend(benchmark::State& state) {
  std::vector<double> sent;
  std::vector<double> bare;
  for (auto _ : state) {
    sent = send_times(state);
    bare = bare_write_times();
  }
  if (sent.size() != static_cast<std::size_t>(sends) || bare.empty()) {
    if (!state.error_occurred()) state.SkipWithError("a run was cut short");
    return;
  }
  state.counters["send_median_ms"] = quantile_ms(sent, 0.5);
  state.counters["send_p95_ms"] = quantile_ms(sent, 0.95);
  state.counters["send_max_ms"] = quantile_ms(sent, 1.0);
  state.counters["bare_median_ms"] = quantile_ms(bare, 0.5);
}
BENCHMARK(BM_ControlSend)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wren
