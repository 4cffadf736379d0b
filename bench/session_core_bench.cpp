// Hot paths of a session's traffic: records through the buffer (with and without a recording to
// disk), the recording writer's headroom (records of 4096 random bytes pushed at a fixed rate into
// a recording on tmpfs: is the recording complete?), and the read and write of a maximal session
// file.

#include <time.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <random>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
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

// CPU seconds that this process's thread `name` has used so far; 0 when no thread has that name.
double thread_cpu_seconds(std::string_view name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    double nanoseconds = 0;
    schedstat >> nanoseconds;
    return nanoseconds / 1e9;
  }
  return 0;
}

double this_thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The reference of the headroom rows: CPU seconds that plain write(2) calls of the writer's lines
// (one 4096-byte record's line each) take per byte into tmpfs, in 64 MiB files removed once
// written so that memory is reused as with the parts removed below. Measured over 1 GiB right
// before each headroom run, so both meet the machine in the same state.
double bare_cpu_seconds_per_byte(const std::string& line) {
  wren::testing::TempDir dir;
  auto files = os::make_system_files();
  constexpr std::uint64_t file_bytes = 64ull << 20;
  constexpr std::uint64_t total_bytes = 1ull << 30;
  std::uint64_t written = 0;
  const double start = this_thread_cpu_seconds();
  for (int n = 0; written < total_bytes; ++n) {
    const fs::path path = dir.path() / ("bare-" + std::to_string(n));
    auto file = files->create_new_file(path.string());
    if (!file) return 0.0;
    for (std::uint64_t in_file = 0; in_file + line.size() <= file_bytes; in_file += line.size()) {
      if (!(*file)->write_all(line)) return 0.0;
      written += line.size();
    }
    file->reset();
    fs::remove(path);
  }
  return (this_thread_cpu_seconds() - start) / static_cast<double>(written);
}

// The recording writer's headroom: for WREN_BENCH_SECONDS (5 by default), records of 4096 random
// bytes are pushed at the first argument's rate (MB/s of payload, what is due every 250 us),
// drained 128 every 100 ms as polls do, into a recording in the temporary folder (bench/run.sh
// puts it on tmpfs). With the second argument 1 every part is kept (4096 MiB parts); with 0 the
// benchmark removes each part once the writer has closed it (64 MiB parts), so tmpfs holds at most
// two parts and reuses their memory: on a virtual machine whose fresh memory is slow to fault in
// (here writes to tmpfs fall from about 2 GB/s to about 450 MB/s after the first few GiB of one
// run), only this form measures the writer rather than the machine's memory. Columns: complete (1
// when the recording ended complete, 0 when it did not), pushed_MB/s (the rate reached), ended_s
// (the second at which a poll first saw the recording end early; -1 when it did not), writer_cpu
// (the share of one processor that the writer thread used, up to its last poll), bare_cpu (the
// share that plain write(2) calls of the same lines would use at the rate, see
// `bare_cpu_seconds_per_byte`) and writer_x_bare.
void BM_RecordingHeadroom(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const char* seconds_text = std::getenv("WREN_BENCH_SECONDS");
  const long seconds = seconds_text != nullptr ? std::max(1L, std::strtol(seconds_text, nullptr, 10)) : 5;
  const double bytes_per_second = static_cast<double>(state.range(0)) * 1e6;
  const bool keep_parts = state.range(1) != 0;
  std::mt19937 rng(3);
  const std::vector<std::uint8_t> payload = bench::random_bytes(rng, 4096);
  std::string line;
  serialize_recording_event(line, Record{1, 0.0, Direction::rx, payload, std::nullopt, payload.size()});
  line.push_back('\n');
  for (auto _ : state) {
    const double bare_per_byte = bare_cpu_seconds_per_byte(line);
    wren::testing::TempDir dir;
    auto files = os::make_system_files();
    auto random = os::make_system_random();
    const Device device{"COM3", "bench", "USB\\VID_0403&PID_6001\\BENCH"};
    auto recorder = start_recording(*files, *random, RecordingOptions{dir.path().string(), keep_parts ? 4096u : 64u, 1048576},
                                    device, "control");
    if (!recorder) return state.SkipWithError(recorder.error().c_str());
    auto buffer = new_traffic_buffer(std::move(*recorder));
    std::uint64_t sequence = 0;
    // Parts are removed on a thread of their own: freeing their memory takes time that would
    // otherwise hold up the pushes and then send them as one burst.
    std::atomic<std::uint64_t> written_parts{0};
    std::atomic<bool> pushing{true};
    std::thread remover([&, folder = dir.path()] {
      std::uint64_t removed = 0;
      while (pushing) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Every part below the one being written is closed.
        for (; !keep_parts && removed + 1 < written_parts; ++removed) {
          for (const auto& recording : fs::directory_iterator(folder)) {
            fs::remove(recording.path() / part_file_name(removed + 1));
          }
        }
      }
    });
    const auto start = Clock::now();
    auto next_poll = start + std::chrono::milliseconds(100);
    double ended_after = -1.0;  // when a poll first saw the recording end
    const double writer_cpu_start = thread_cpu_seconds("wren-recording");
    double writer_cpu = 0;  // the writer's share of a processor, as of the last poll
    for (auto now = start; now - start < std::chrono::seconds(seconds); now = Clock::now()) {
      // A capture thread sleeps between chunks; pushing what is due every 250 us, instead of
      // spinning, leaves the processors to the writer as a capture does.
      std::this_thread::sleep_for(std::chrono::microseconds(250));
      const double due = std::chrono::duration<double>(now - start).count() * bytes_per_second / 4096.0;
      while (static_cast<double>(sequence) < due) {
        ++sequence;
        (void)buffer->with_locked([&](TrafficBuffer& b) {
          b.push_record(sequence, 0.0, Direction::rx, payload, payload.size(), std::nullopt);
        });
      }
      if (now >= next_poll) {
        std::optional<RecordingStatus> polled;
        (void)buffer->with_locked([&](TrafficBuffer& b) { polled = b.drain_buffer(running_drain_max, true).recording; });
        if (ended_after < 0 && polled && polled->state != RecordingState::recording) {
          ended_after = std::chrono::duration<double>(now - start).count();
        }
        if (polled) written_parts = polled->files;
        if (const double used = thread_cpu_seconds("wren-recording"); used > 0) {
          writer_cpu = (used - writer_cpu_start) / std::chrono::duration<double>(now - start).count();
        }
        next_poll += std::chrono::milliseconds(100);
      }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    pushing = false;
    remover.join();
    std::optional<RecordingStatus> last;
    (void)buffer->with_locked([&](TrafficBuffer& b) { last = b.drain_buffer(ended_drain_max, false).recording; });
    const bool complete = last && last->state == RecordingState::complete;
    state.counters["complete"] = complete ? 1.0 : 0.0;
    state.counters["pushed_MB/s"] = static_cast<double>(sequence) * 4096.0 / elapsed / 1e6;
    state.counters["ended_s"] = ended_after;
    // The same lines at the pushed rate: records a second times the line's bytes.
    const double bare_cpu = bytes_per_second / 4096.0 * static_cast<double>(line.size()) * bare_per_byte;
    state.counters["writer_cpu"] = writer_cpu;
    state.counters["bare_cpu"] = bare_cpu;
    state.counters["writer_x_bare"] = bare_cpu > 0 ? writer_cpu / bare_cpu : 0;
    state.SetLabel(complete ? "complete" : (last && last->error ? *last->error : "not complete"));
  }
}
BENCHMARK(BM_RecordingHeadroom)
    ->ArgNames({"MBps", "keep"})
    ->ArgsProduct({{50, 100, 150, 220, 300, 400}, {1}})
    ->ArgsProduct({{220, 300, 400}, {0}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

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
