// Hot paths of a session's traffic: records through the buffer (with and without a recording to
// disk), the recording writer's headroom (records of 4096 random bytes pushed at a fixed rate into
// a recording on tmpfs: is the recording complete?), and the read and write of a maximal session
// file.

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "os/files.hpp"
#include "os/random.hpp"
#include "recording/recording_writer.hpp"
#include "recording/traffic_buffer.hpp"
#include "session_file.hpp"
#include "support/documents.hpp"
#include "support/test_support.hpp"

namespace wren {
namespace {

namespace fs = std::filesystem;

// One batch as a capture delivers it: `batch` records pushed one lock at a time, drained 128 at a
// time as the running session's polls take them.
void push_and_drain(PoisonMutex<TrafficBuffer>& buffer, std::uint64_t& sequence, std::size_t batch,
                    const std::vector<std::uint8_t>& payload) {
  for (std::size_t i = 0; i < batch; ++i) {
    ++sequence;
    (void)buffer.with_locked([&](TrafficBuffer& b) {
      b.push_record(sequence, static_cast<double>(sequence) * 0.1, Direction::rx, payload, payload.size(), std::nullopt);
    });
    if ((i + 1) % running_drain_max == 0) {
      (void)buffer.with_locked([](TrafficBuffer& b) { benchmark::DoNotOptimize(b.drain_buffer(running_drain_max, true)); });
    }
  }
}

void BM_PushDrain(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  auto buffer = new_traffic_buffer(std::nullopt);
  std::uint64_t sequence = 0;
  constexpr std::size_t batch = 1024;
  for (auto _ : state) push_and_drain(*buffer, sequence, batch, payload);
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(sequence), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(sequence * payload.size()));
}
BENCHMARK(BM_PushDrain)->Arg(16)->Arg(512)->Arg(4096);

std::uint64_t digits(std::uint64_t value) {
  std::uint64_t count = 1;
  while (value >= 10) {
    value /= 10;
    ++count;
  }
  return count;
}

// The same with a recording: each batch is timed until the writer has written all of it, so the
// figures are the recording's sustained rate (the 8 KB buffer and the 1 s flush included, the
// forced sync at a part's close as well).
void BM_PushDrainRecording(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  wren::testing::TempDir dir;
  auto files = os::make_system_files();
  auto random = os::make_system_random();
  const Device device{"COM3", "bench", "USB\\VID_0403&PID_6001\\BENCH"};
  auto recorder = start_recording(*files, *random, RecordingOptions{dir.path().string(), 64, 1048576}, device, "control");
  if (!recorder) {
    state.SkipWithError(recorder.error().c_str());
    return;
  }
  SharedRecordingStatus status = recorder->status();
  auto buffer = new_traffic_buffer(std::move(*recorder));

  // Every line's exact size, to know when the writer has caught up: only the digits of the
  // sequence and of the part number change from line to line.
  std::string sample;
  serialize_recording_event(sample, Record{1, 0.0, Direction::rx, payload, std::nullopt, payload.size()});
  const std::uint64_t line_base = sample.size() + 1;  // one digit of sequence, and the line feed
  sample.clear();
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  serialize_recording_header(sample, RecordingHeader{1, device.name, device.identity, "control",
                                                     static_cast<std::uint64_t>(now_ms), 1});
  const std::uint64_t header_base = sample.size() + 1;

  std::uint64_t sequence = 0;
  std::uint64_t event_bytes = 0;
  std::uint64_t written = 0;
  constexpr std::size_t batch = 1024;  // well inside the 2048-event queue
  bool ended = false;
  for (auto _ : state) {
    const std::uint64_t first = sequence + 1;
    for (std::uint64_t s = 0; s < batch; ++s) {
      (void)buffer->with_locked([&](TrafficBuffer& b) {
        ++sequence;
        b.push_record(sequence, 0.0, Direction::rx, payload, payload.size(), std::nullopt);
        if (sequence % running_drain_max == 0) benchmark::DoNotOptimize(b.drain_buffer(running_drain_max, true));
      });
    }
    for (std::uint64_t s = first; s <= sequence; ++s) event_bytes += line_base + digits(s) - 1;
    for (;;) {
      std::uint64_t parts = 0;
      (void)status->with_locked([&](RecordingStatus& current) {
        written = current.bytes;
        parts = current.files;
        ended = current.state != RecordingState::recording;
      });
      std::uint64_t header_bytes = 0;
      for (std::uint64_t n = 1; n <= parts; ++n) header_bytes += header_base + digits(n) - 1;
      if (written >= event_bytes + header_bytes || ended) break;
      std::this_thread::yield();
    }
    if (ended) break;
  }
  if (ended) {
    state.SkipWithError("the recording ended early (queue overflow or a limit)");
    return;
  }
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(sequence), benchmark::Counter::kIsRate);
  state.counters["jsonl_bytes/s"] = benchmark::Counter(static_cast<double>(written), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(sequence * payload.size()));
}
BENCHMARK(BM_PushDrainRecording)->Arg(16)->Arg(512)->Arg(4096)->UseRealTime();

// The recording writer's headroom: for WREN_BENCH_SECONDS (5 by default), records of 4096 random
// bytes are pushed at the argument's rate (MB/s of payload), drained 128 every 100 ms as polls do,
// into a recording in the temporary folder (bench/run.sh puts it on tmpfs). Columns: complete (1
// when the recording ended complete, 0 when it did not), pushed_MB/s (the rate reached).
void BM_RecordingHeadroom(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const char* seconds_text = std::getenv("WREN_BENCH_SECONDS");
  const long seconds = seconds_text != nullptr ? std::max(1L, std::strtol(seconds_text, nullptr, 10)) : 5;
  const double bytes_per_second = static_cast<double>(state.range(0)) * 1e6;
  std::mt19937 rng(3);
  const std::vector<std::uint8_t> payload = bench::random_bytes(rng, 4096);
  for (auto _ : state) {
    wren::testing::TempDir dir;
    auto files = os::make_system_files();
    auto random = os::make_system_random();
    const Device device{"COM3", "bench", "USB\\VID_0403&PID_6001\\BENCH"};
    auto recorder = start_recording(*files, *random, RecordingOptions{dir.path().string(), 4096, 1048576}, device,
                                    "control");
    if (!recorder) return state.SkipWithError(recorder.error().c_str());
    auto buffer = new_traffic_buffer(std::move(*recorder));
    std::uint64_t sequence = 0;
    const auto start = Clock::now();
    auto next_poll = start + std::chrono::milliseconds(100);
    for (auto now = start; now - start < std::chrono::seconds(seconds); now = Clock::now()) {
      const double due = std::chrono::duration<double>(now - start).count() * bytes_per_second / 4096.0;
      while (static_cast<double>(sequence) < due) {
        ++sequence;
        (void)buffer->with_locked([&](TrafficBuffer& b) {
          b.push_record(sequence, 0.0, Direction::rx, payload, payload.size(), std::nullopt);
        });
      }
      if (now >= next_poll) {
        (void)buffer->with_locked([](TrafficBuffer& b) { benchmark::DoNotOptimize(b.drain_buffer(running_drain_max, true)); });
        next_poll += std::chrono::milliseconds(100);
      }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::optional<RecordingStatus> last;
    (void)buffer->with_locked([&](TrafficBuffer& b) { last = b.drain_buffer(ended_drain_max, false).recording; });
    const bool complete = last && last->state == RecordingState::complete;
    state.counters["complete"] = complete ? 1.0 : 0.0;
    state.counters["pushed_MB/s"] = static_cast<double>(sequence) * 4096.0 / elapsed / 1e6;
    state.SetLabel(complete ? "complete" : (last && last->error ? *last->error : "not complete"));
  }
}
BENCHMARK(BM_RecordingHeadroom)->Arg(50)->Arg(100)->Arg(150)->Arg(220)->Arg(300)->Arg(400)->Iterations(1)->Unit(benchmark::kSecond);

void BM_WriteMaximalSessionFile(benchmark::State& state) {
  wren::testing::TempDir dir;
  auto files = os::make_system_files();
  auto random = os::make_system_random();
  const SessionFile document = bench::maximal_document();
  const std::string destination = (dir.path() / "session.wrenport").string();
  for (auto _ : state) {
    if (auto written = write_session_file(*files, *random, destination, document); !written) {
      state.SkipWithError(written.error().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fs::file_size(destination)));
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(destination));
}
BENCHMARK(BM_WriteMaximalSessionFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadMaximalSessionFile(benchmark::State& state) {
  wren::testing::TempDir dir;
  auto files = os::make_system_files();
  auto random = os::make_system_random();
  const SessionFile document = bench::maximal_document();
  const std::string path = (dir.path() / "session.wrenport").string();
  if (auto written = write_session_file(*files, *random, path, document); !written) {
    state.SkipWithError(written.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto read = read_session_file(*files, path);
    if (!read) {
      state.SkipWithError(read.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_ReadMaximalSessionFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace wren
