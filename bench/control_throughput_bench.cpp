// Throughput of a Control session end to end: a peer writes into a pseudo-terminal as fast as it
// takes while a session on the other end captures, the front end's 100 ms poll drains the ring,
// and every record goes to a recording on disk. Beside it, the same transfer read by a bare `cat`
// of the pty: the machine's limit. Run by bench/run.sh; WREN_BENCH_SECONDS sets the length of each
// transfer (10 s by default).
//
// Columns: session_MB/s (bytes the session read), cat_MB/s (bytes cat read), polled_MB/s (bytes
// that reached the front end's polls), records (chunks the session made), ring_lost (records the
// 1024-record ring dropped before a poll took them), rec_lost (records missing from the recording
// files), rec_MB (bytes the recording wrote); the label gives the recording's final state.

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "os/files.hpp"
#include "os/linux/serial_device.hpp"
#include "os/linux/sysfs_port_devices.hpp"
#include "os/random.hpp"
#include "serial/control.hpp"
#include "support/test_support.hpp"
#include "windows_ports.hpp"

extern char** environ;

namespace wren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::chrono::seconds transfer_length() {
  const char* text = std::getenv("WREN_BENCH_SECONDS");
  const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 10;
  return std::chrono::seconds(seconds > 0 ? seconds : 10);
}

// The pty master, with the slave side raw so nothing is translated or echoed.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    char name[128];
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname_r(master_, name, sizeof name) != 0) {
      std::abort();
    }
    path_ = name;
    termios2 tio{};
    ::ioctl(master_, TCGETS2, &tio);
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    ::ioctl(master_, TCSETS2, &tio);
  }
  ~Pty() { ::close(master_); }
  [[nodiscard]] const std::string& path() const { return path_; }

  // Writes 4096-byte chunks for `length`, as fast as the pty takes them; answers the bytes taken.
  std::uint64_t flood(std::chrono::seconds length) const {
    std::vector<char> chunk(4096);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('A' + i % 26);
    std::uint64_t total = 0;
    const auto deadline = Clock::now() + length;
    while (Clock::now() < deadline) {
      const ssize_t n = ::write(master_, chunk.data(), chunk.size());
      if (n > 0) {
        total += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      pollfd entry{master_, POLLOUT, 0};
      ::poll(&entry, 1, 10);
    }
    return total;
  }

 private:
  int master_ = -1;
  std::string path_;
};

// A sysfs-shaped tree with one UART whose device node is the pty.
os::PortDeviceRoots one_port_tree(const fs::path& root, const std::string& pty_path) {
  const fs::path device = root / "sys/devices/platform/uart0";
  fs::create_directories(device);
  fs::create_directories(root / "sys/class/tty/ttyS0");
  std::ofstream(root / "sys/class/tty/ttyS0/type") << "4\n";
  fs::create_directory_symlink(device, root / "sys/class/tty/ttyS0/device");
  fs::create_directories(root / "dev");
  fs::create_symlink(pty_path, root / "dev/ttyS0");
  return os::PortDeviceRoots{(root / "sys").string(), (root / "dev").string(), (root / "db").string(), (root / "system").string()};
}

std::uint64_t recorded_traffic_lines(const fs::path& folder) {
  std::uint64_t lines = 0;
  for (const auto& recording : fs::directory_iterator(folder)) {
    for (const auto& part : fs::directory_iterator(recording.path())) {
      std::ifstream in(part.path());
      std::string line;
      while (std::getline(in, line)) lines += line.starts_with("{\"type\":\"traffic\"") ? 1 : 0;
    }
  }
  return lines;
}

const char* state_text(RecordingState state) {
  switch (state) {
    case RecordingState::recording: return "recording";
    case RecordingState::complete: return "complete";
    case RecordingState::limit_reached: return "limit reached";
    case RecordingState::failed: return "failed";
  }
  return "?";
}

struct SessionFigures {
  std::uint64_t captured_bytes = 0;   // what the pty took from the peer, all read by the session
  std::uint64_t delivered_bytes = 0;  // what reached the front end through the polls
  std::uint64_t records = 0;          // records the session made (its last sequence number)
  std::uint64_t ring_lost = 0;        // records the ring dropped before a poll took them
  std::uint64_t recorded = 0;         // traffic lines in the recording's files
  std::optional<RecordingStatus> recording;
};

std::expected<SessionFigures, std::string> measure_session(std::chrono::seconds length) {
  wren::testing::TempDir dir;
  Pty pty;
  const auto roots = one_port_tree(dir.path(), pty.path());
  auto devices = os::make_sysfs_port_devices(roots);
  auto ports = os::make_sysfs_serial_ports(roots);
  auto files = os::make_system_files();
  auto random = os::make_system_random();
  ControlPlatform platform{*devices, *ports, *files, *random};
  SerialState serial;
  auto listed = enumerate_com_ports(*devices);
  if (!listed || listed->empty()) return std::unexpected(std::string("the port is not listed"));
  fs::create_directories(dir.path() / "recordings");
  auto id = connect_serial_session(serial, platform, listed->front(), Settings{3000000, 8, "none", 1, "none"},
                                   RecordingOptions{(dir.path() / "recordings").string(), 256, 8192});
  if (!id) return std::unexpected(id.error());

  SessionFigures figures;
  std::atomic<std::uint64_t> written{0};
  std::thread peer([&] { written = pty.flood(length); });
  const auto take = [&](const PollResult& result) {
    for (const auto& record : result.records) {
      figures.delivered_bytes += record.bytes.size();
      figures.records = std::max(figures.records, record.sequence);
    }
  };
  const auto start = Clock::now();
  while (Clock::now() - start < length + 300ms) {  // the front end's timer, a little longer to drain
    std::this_thread::sleep_for(100ms);
    if (auto result = poll_serial(serial, *id)) take(*result);
  }
  peer.join();
  auto last = disconnect_serial(serial, *id);
  if (!last) return std::unexpected(last.error());
  take(*last);
  figures.captured_bytes = written.load();
  figures.ring_lost = last->dropped;
  figures.recorded = recorded_traffic_lines(dir.path() / "recordings");
  figures.recording = last->recording;
  return figures;
}

// The bytes a bare `cat` of the pty takes in `length`.
std::expected<std::uint64_t, std::string> measure_cat(std::chrono::seconds length) {
  Pty pty;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, pty.path().c_str(), O_RDONLY | O_NOCTTY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t cat = 0;
  char program[] = "cat";
  char* argv[] = {program, nullptr};
  const int spawned = posix_spawnp(&cat, "cat", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(std::string("could not start cat"));
  std::this_thread::sleep_for(100ms);  // let cat open the slave
  const std::uint64_t written = pty.flood(length);
  ::kill(cat, SIGTERM);
  ::waitpid(cat, nullptr, 0);
  return written;
}

void BM_ControlThroughput(benchmark::State& state) {
  const auto length = transfer_length();
  const double seconds = std::chrono::duration<double>(length).count();
  for (auto _ : state) {
    auto session = measure_session(length);
    if (!session) {
      state.SkipWithError(session.error().c_str());
      return;
    }
    auto cat = measure_cat(length);
    if (!cat) {
      state.SkipWithError(cat.error().c_str());
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["session_MB/s"] = static_cast<double>(session->captured_bytes) / seconds / 1e6;
    state.counters["cat_MB/s"] = static_cast<double>(*cat) / seconds / 1e6;
    state.counters["polled_MB/s"] = static_cast<double>(session->delivered_bytes) / seconds / 1e6;
    state.counters["records"] = static_cast<double>(session->records);
    state.counters["ring_lost"] = static_cast<double>(session->ring_lost);
    state.counters["rec_lost"] = static_cast<double>(session->records - std::min(session->recorded, session->records));
    state.counters["rec_MB"] = session->recording ? static_cast<double>(session->recording->bytes) / 1e6 : 0.0;
    const auto& recording = session->recording;
    state.SetLabel(std::string("recording ") + (recording ? state_text(recording->state) : "none") +
                   (recording && recording->error ? ": " + *recording->error : ""));
  }
}
BENCHMARK(BM_ControlThroughput)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace wren
