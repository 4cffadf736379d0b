// Frames per second through the real capture pipe: the companion's pump drains its traffic buffer
// and writes `Record` frames into a Unix-domain socket, the bridge reads them into the session's
// buffer. Both ends run in this process, each on its own thread.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "capture.hpp"
#include "os/capture_pipe.hpp"
#include "os/programs.hpp"
#include "support/test_support.hpp"
#include "capture/usbpcap_helper.hpp"

namespace wren {
namespace {

constexpr std::uint64_t kFrames = 8192;

// The companion as the bridge sees it: here the benchmark's own process, which "exits" once its
// pump has written `End`.
class PumpProcess final : public os::Process {
 public:
  explicit PumpProcess(const std::atomic<bool>& ended) : ended_(ended) {}
  std::uint32_t process_id() const override { return static_cast<std::uint32_t>(::getpid()); }
  os::Result<std::optional<std::uint32_t>> wait_for(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return ended_.load() ? std::optional<std::uint32_t>(0) : std::nullopt;
  }

 private:
  const std::atomic<bool>& ended_;
};

void BM_FramesThroughThePipe(benchmark::State& state) {
  testing::TempDir dir;
  ::setenv("WRENPORT_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
  auto pipes = os::make_system_capture_pipes();
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0xA5);
  std::uint64_t frames = 0;
  for (auto _ : state) {
    auto server = pipes->create_server("Wrenport-USBPcap-bench");
    auto client = pipes->connect("Wrenport-USBPcap-bench", pipes->current_process_id());
    if (!server || !client) {
      state.SkipWithError("no pipe");
      return;
    }
    std::atomic<bool> pump_ended{false};
    auto companion_buffer = new_traffic_buffer(std::nullopt);
    auto session_buffer = new_traffic_buffer(std::nullopt);
    StopFlag companion_stop;
    StopFlag session_stop;

    // The capture worker: fills the companion's ring as fast as the pump empties it, losing nothing.
    auto worker = WorkerThread::spawn("bench-capture", [&] {
      for (std::uint64_t sequence = 1; sequence <= kFrames;) {
        const bool pushed = companion_buffer->with_locked([&](TrafficBuffer& traffic) {
          if (traffic.size() == traffic_ring_capacity) return false;
          traffic.push_record(sequence, static_cast<double>(sequence) * 0.125, Direction::rx, payload, payload.size(), 0);
          return true;
        }).value_or(false);
        if (pushed) {
          ++sequence;
        } else {
          std::this_thread::yield();
        }
      }
    });
    std::thread companion([&, connection = std::move(*client)] {
      if (pump_capture_pipe(*connection, *worker, companion_stop, companion_buffer)) {
        (void)write_frame(*connection, FrameEnd{});
      }
      pump_ended.store(true);
    });
    auto [sender, receiver] = make_channel<Result<void>>(1);
    run_usbpcap_bridge(std::move(*server), std::make_unique<PumpProcess>(pump_ended), session_stop, session_buffer,
                       std::move(sender));
    companion.join();
    (void)worker->join();
    const auto last = session_buffer->with_locked([](TrafficBuffer& traffic) {
      return traffic.drain_buffer(ended_drain_max, false).records.back().sequence;
    });
    if (last != kFrames) state.SkipWithError("frames were lost");
    frames += kFrames;
  }
  state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  ::unsetenv("WRENPORT_RUNTIME_DIR");
}
BENCHMARK(BM_FramesThroughThePipe)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace wren
