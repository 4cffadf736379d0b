// Throughput of a Control session end to end: a peer writes into a pseudo-terminal as fast as it
// takes while a session on the other end captures and the front end's 100 ms poll drains the ring,
// once without a recording and once recording into the temporary folder (bench/run.sh puts it on
// tmpfs). In the same rounds, the references read the same transfer: a bare `cat` of the pty (the
// machine's limit), and two terminal programs logging to a file (`tio --log`, `picocom
// --logfile`) when they are installed. The kinds run interleaved, WREN_BENCH_ROUNDS rounds (3 by
// default) of WREN_BENCH_SECONDS each (5 by default); figures are medians over the rounds.
//
// Columns: cat_MB/s; for each kind its MB/s and its ratio to the same round's cat (x_cat);
// rec_complete is 1 when every round's recording ended complete with every record in its files,
// rec_lost the records missing from them (worst round), ring_lost the records the ring dropped
// before a poll took them (worst round, recording off); rec_off_chunk_B and rec_on_chunk_B the mean
// bytes a record (each read is one record: smaller chunks mean more records for the ring and the
// recording queue); log_x_written is the part of the transfer that the reference programs' logs
// hold (worst round).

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
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "os/files.hpp"
#include "os/linux/serial_device.hpp"
#include "os/linux/sysfs_port_devices.hpp"
#include "os/random.hpp"
#include "serial/control.hpp"
#include "support/median.hpp"
#include "support/test_support.hpp"
#include "windows_ports.hpp"

extern char** environ;

namespace wren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
  [[nodiscard]] int master() const { return master_; }

  // Writes 4096-byte chunks for `length`, as fast as the pty takes them or, with a `rate` (bytes a
  // second), no faster than that; answers the bytes taken.
  std::uint64_t flood(std::chrono::seconds length, double rate = 0) const {
    std::vector<char> chunk(4096);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('A' + i % 26);
    std::uint64_t total = 0;
    const auto start = Clock::now();
    const auto deadline = start + length;
    while (Clock::now() < deadline) {
      if (rate > 0 && static_cast<double>(total) >= rate * std::chrono::duration<double>(Clock::now() - start).count()) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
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

std::uint64_t int_env(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return value > 0 ? static_cast<std::uint64_t>(value) : fallback;
}

std::expected<SessionFigures, std::string> measure_session(std::chrono::seconds length, bool record, double rate = 0) {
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
  std::optional<RecordingOptions> recording;
  if (record) {
    fs::create_directories(dir.path() / "recordings");
    recording = RecordingOptions{(dir.path() / "recordings").string(), 256, 8192};
  }
  auto id = connect_serial_session(serial, platform, listed->front(), Settings{3000000, 8, "none", 1, "none"},
                                   recording);
  if (!id) return std::unexpected(id.error());

  SessionFigures figures;
  std::atomic<std::uint64_t> written{0};
  std::thread peer([&] { written = pty.flood(length, rate); });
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
  if (record) figures.recorded = recorded_traffic_lines(dir.path() / "recordings");
  figures.recording = last->recording;
  return figures;
}

// A reference reader of the pty, started with `args` ("{pty}" in them stands for the pty's slave
// side). A terminal program gets another pty as its terminal, whose output is drained and
// discarded; any other reads the slave as its standard input and writes to /dev/null. Answers the
// bytes the peer wrote in `length`.
std::expected<std::uint64_t, std::string> measure_program(std::chrono::seconds length, std::vector<std::string> args,
                                                          bool terminal_program, double rate = 0) {
  Pty pty;
  Pty terminal;
  for (auto& arg : args) {
    if (arg == "{pty}") arg = pty.path();
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (terminal_program) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    for (int fd = 0; fd <= 2; ++fd) {
      posix_spawn_file_actions_addopen(&actions, fd, terminal.path().c_str(), fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, pty.path().c_str(), O_RDONLY | O_NOCTTY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::unexpected("could not start " + args[0]);
  std::atomic<bool> done{false};
  std::thread drain([&] {
    char sink[65536];
    while (!done) {
      pollfd entry{terminal.master(), POLLIN, 0};
      if (::poll(&entry, 1, 50) > 0) (void)::read(terminal.master(), sink, sizeof sink);
    }
  });
  std::this_thread::sleep_for(300ms);  // let the program open the slave
  const std::uint64_t written = pty.flood(length, rate);
  std::this_thread::sleep_for(300ms);  // let it write out what it has read
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  done = true;
  drain.join();
  return written;
}

bool installed(const char* program) {
  const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

void BM_ControlCapture(benchmark::State& state) {
  const std::chrono::seconds length(int_env("WREN_BENCH_SECONDS", 5));
  const std::uint64_t rounds = int_env("WREN_BENCH_ROUNDS", 3);
  const double seconds = std::chrono::duration<double>(length).count();
  const bool with_tio = installed("tio");
  const bool with_picocom = installed("picocom");
  std::map<std::string, std::vector<double>> rates;  // MB/s per kind, one a round
  std::map<std::string, std::vector<double>> ratios;
  std::map<std::string, std::vector<double>> chunk_sizes;  // mean bytes a record, one a round
  double log_part = 1.0;
  std::uint64_t rec_lost = 0;
  std::uint64_t ring_lost = 0;
  bool complete = true;
  std::string recording_label = "none";
  const auto fail = [&](const std::string& text) { state.SkipWithError(text.c_str()); };
  for (auto _ : state) {
    wren::testing::TempDir logs;
    for (std::uint64_t round = 0; round < rounds; ++round) {
      auto cat = measure_program(length, {"cat"}, false);
      if (!cat) return fail(cat.error());
      const double cat_rate = static_cast<double>(*cat) / seconds / 1e6;
      rates["cat"].push_back(cat_rate);
      const auto add = [&](const std::string& kind, std::uint64_t bytes) {
        const double rate = static_cast<double>(bytes) / seconds / 1e6;
        rates[kind].push_back(rate);
        ratios[kind].push_back(rate / cat_rate);
      };
      for (bool record : {false, true}) {
        auto session = measure_session(length, record);
        if (!session) return fail(session.error());
        add(record ? "rec_on" : "rec_off", session->captured_bytes);
        if (session->records > 0) {
          chunk_sizes[record ? "rec_on" : "rec_off"].push_back(static_cast<double>(session->captured_bytes) /
                                                               static_cast<double>(session->records));
        }
        if (!record) {
          ring_lost = std::max(ring_lost, session->ring_lost);
          continue;
        }
        const auto& status = session->recording;
        const std::uint64_t lost = session->records - std::min(session->recorded, session->records);
        rec_lost = std::max(rec_lost, lost);
        complete = complete && lost == 0 && status && status->state == RecordingState::complete;
        if (!status || status->state != RecordingState::complete) {
          recording_label = std::string(status ? state_text(status->state) : "none") +
                            (status && status->error ? ": " + *status->error : "");
        } else if (recording_label == "none") {
          recording_label = "complete";
        }
      }
      const auto reference = [&](const char* kind, std::vector<std::string> args, const fs::path& log) {
        auto written = measure_program(length, std::move(args), true);
        if (!written) return fail(written.error()), false;
        add(kind, *written);
        std::error_code ignored;
        const auto logged = fs::file_size(log, ignored);
        log_part = std::min(log_part, *written == 0 || ignored ? 0.0 : static_cast<double>(logged) / *written);
        fs::remove(log, ignored);
        return true;
      };
      const fs::path tio_log = logs.path() / "tio.log";
      const fs::path picocom_log = logs.path() / "picocom.log";
      if (with_tio && !reference("tio", {"tio", "--log", "--log-file", tio_log.string(), "{pty}"}, tio_log)) return;
      if (with_picocom &&
          !reference("picocom", {"picocom", "-q", "-b", "3000000", "--logfile", picocom_log.string(), "{pty}"}, picocom_log)) {
        return;
      }
    }
    state.SetIterationTime(seconds);
  }
  state.counters["cat_MB/s"] = bench::median(rates["cat"]);
  for (const auto& [kind, values] : ratios) {
    state.counters[kind + "_MB/s"] = bench::median(rates[kind]);
    state.counters[kind + "_x_cat"] = bench::median(values);
  }
  for (const auto& [kind, values] : chunk_sizes) state.counters[kind + "_chunk_B"] = bench::median(values);
  state.counters["rec_complete"] = complete ? 1.0 : 0.0;
  state.counters["rec_lost"] = static_cast<double>(rec_lost);
  state.counters["ring_lost"] = static_cast<double>(ring_lost);
  if (with_tio || with_picocom) state.counters["log_x_written"] = log_part;
  state.SetLabel("recording " + recording_label);
}
BENCHMARK(BM_ControlCapture)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The long recording-on row: WREN_BENCH_LONG_SECONDS (60 by default) of a peer held to
// WREN_BENCH_LONG_MBPS (20 MB/s by default). Unlimited, the peer would reach the recording's
// 8192 MiB total within a minute (and put as much into tmpfs); 20 MB/s is still more than ten
// times what the fastest serial adapters carry (12 Mbaud, 1.2 MB/s), and a minute of it stays
// near 4.3 GB of recording. The reference is `cat` of a pty fed at the same rate in the same run.
// Columns: cat_MB/s, rec_on_MB/s, rec_on_x_cat, rec_complete (the recording ended complete with
// every record in its files), rec_lost, rec_chunk_B (mean bytes a record), recorded_GB (the
// recording's bytes).
void BM_ControlCaptureLong(benchmark::State& state) {
  const std::chrono::seconds length(int_env("WREN_BENCH_LONG_SECONDS", 60));
  const double rate = static_cast<double>(int_env("WREN_BENCH_LONG_MBPS", 20)) * 1e6;
  const double seconds = std::chrono::duration<double>(length).count();
  for (auto _ : state) {
    auto cat = measure_program(length, {"cat"}, false, rate);
    if (!cat) return state.SkipWithError(cat.error().c_str());
    auto session = measure_session(length, true, rate);
    if (!session) return state.SkipWithError(session.error().c_str());
    const std::uint64_t lost = session->records - std::min(session->recorded, session->records);
    const auto& status = session->recording;
    const bool complete = lost == 0 && status && status->state == RecordingState::complete;
    const double cat_rate = static_cast<double>(*cat) / seconds / 1e6;
    const double session_rate = static_cast<double>(session->captured_bytes) / seconds / 1e6;
    state.counters["cat_MB/s"] = cat_rate;
    state.counters["rec_on_MB/s"] = session_rate;
    state.counters["rec_on_x_cat"] = session_rate / cat_rate;
    state.counters["rec_complete"] = complete ? 1.0 : 0.0;
    state.counters["rec_lost"] = static_cast<double>(lost);
    state.counters["rec_chunk_B"] =
        session->records == 0 ? 0 : static_cast<double>(session->captured_bytes) / static_cast<double>(session->records);
    state.counters["recorded_GB"] = status ? static_cast<double>(status->bytes) / 1e9 : 0;
    state.SetLabel(std::string("recording ") + (status ? state_text(status->state) : "none") +
                   (status && status->error ? ": " + *status->error : ""));
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_ControlCaptureLong)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace wren
