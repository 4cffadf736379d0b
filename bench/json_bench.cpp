// The JSON hot paths, each beside RapidJSON doing the same work in the same run: the poll reply
// (1024 records of 4096 bytes written), the `document` argument of a save (the largest valid
// document) decoded through the real command path, and a refused 10 MB `send_serial`; plus the
// session file read of the largest file.
//
// Memory columns count the heap (all threads) above what was held before the call, the argument
// text included in that base: peak_MiB is the most held during the call, B/payload_B that peak per
// payload byte of the argument.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>

#include "backend.hpp"
#include "fakes/fake_desktop.hpp"
#include "lib/records.hpp"
#include "support/documents.hpp"
#include "support/heap_meter.hpp"

namespace wren {
namespace {

using bench::heap_live_bytes;
using bench::heap_peak_bytes;
using bench::reset_heap_peak;

// RapidJSON's allocations counted like ours.
struct CountedAllocator {
  static constexpr bool kNeedFree = true;
  void* Malloc(std::size_t size) { return bench::counted_malloc(size); }
  void* Realloc(void* block, std::size_t, std::size_t size) { return bench::counted_realloc(block, size); }
  static void Free(void* block) { bench::counted_free(block); }
};
using RapidDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<CountedAllocator>,
                                                 CountedAllocator>;

PollResult full_poll_result() {
  std::mt19937 rng(1);
  PollResult result;
  for (std::uint64_t i = 1; i <= 1024; ++i) {
    result.records.push_back({i, static_cast<double>(i) * 0.25, i % 2 ? Direction::tx : Direction::rx,
                              bench::random_bytes(rng, 4096), std::nullopt, 4096});
  }
  return result;
}

void BM_PollResultWrite(benchmark::State& state) {
  const PollResult result = full_poll_result();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    out.reserve(128);
    serialize_poll_result(out, result);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PollResultWrite)->Unit(benchmark::kMillisecond);

// The same reply through RapidJSON's Writer: the reference of the row.
void BM_PollResultWriteRapidJson(benchmark::State& state) {
  const PollResult result = full_poll_result();
  std::size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    writer.StartObject();
    writer.Key("records");
    writer.StartArray();
    for (const Record& record : result.records) {
      writer.StartObject();
      writer.Key("sequence");
      writer.Uint64(record.sequence);
      writer.Key("elapsedMs");
      writer.Double(record.elapsed_ms);
      writer.Key("direction");
      writer.String(record.direction == Direction::tx ? "TX" : "RX");
      writer.Key("bytes");
      writer.StartArray();
      for (std::uint8_t b : record.bytes) writer.Uint(b);
      writer.EndArray();
      writer.Key("status");
      writer.Null();
      writer.Key("transferred");
      writer.Uint64(record.transferred);
      writer.EndObject();
    }
    writer.EndArray();
    writer.Key("dropped");
    writer.Uint64(result.dropped);
    writer.Key("active");
    writer.Bool(result.active);
    writer.Key("error");
    writer.Null();
    writer.Key("recording");
    writer.Null();
    writer.EndObject();
    bytes = out.GetSize();
    benchmark::DoNotOptimize(out.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PollResultWriteRapidJson)->Unit(benchmark::kMillisecond);

// One call through the real command surface (state, run time, dispatcher), waited for.
class CommandSurface {
 public:
  CommandSurface() {
    auto app = Backend::create(os::make_system_platform(), desktop_);
    if (app) app_ = std::move(*app);
  }
  [[nodiscard]] bool ready() const { return app_ != nullptr; }

  // Answers (ok, payload) of `command` with `args_json`; a save dialog is answered with cancel.
  std::pair<bool, std::string> call(const std::string& command, std::string args_json) {
    if (command == "save_session_file") desktop_.script_save(std::optional<std::string>());
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<std::pair<bool, std::string>> answer;
    Call call{command, std::move(args_json), nullptr, Responder([&](bool ok, std::string payload) {
                std::lock_guard guard(mutex);
                answer.emplace(ok, std::move(payload));
                answered.notify_all();
              })};
    if (!dispatch_command(app_->command_context(), std::move(call))) return {false, "not a command"};
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return answer.has_value(); });
    return std::move(*answer);
  }

 private:
  testing::FakeDesktop desktop_;
  std::unique_ptr<Backend> app_;
};

// Runs `call` once per iteration with a copy of `args` made outside the timing, and reports the
// heap peak above the base that held the copy.
template <class Call>
void measure_call(benchmark::State& state, const std::string& args, std::size_t payload_bytes, Call call) {
  std::size_t peak_above = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string text = args;
    reset_heap_peak();
    const std::size_t base = heap_live_bytes();
    state.ResumeTiming();
    if (!call(std::move(text))) return;
    peak_above = std::max(peak_above, heap_peak_bytes() - base);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * args.size()));
  state.counters["args_MB"] = static_cast<double>(args.size()) / 1e6;
  state.counters["peak_MiB"] = static_cast<double>(peak_above) / 1048576.0;
  state.counters["B/payload_B"] = static_cast<double>(peak_above) / static_cast<double>(payload_bytes);
}

// The `document` argument of a save in one of the forms writers give it.
enum class Form : std::uint8_t { compact, python_spaced, pretty_printed };

std::string in_form(const std::string& compact, Form form) {
  switch (form) {
    case Form::compact: return compact;
    case Form::python_spaced: return bench::python_spaced(compact);
    case Form::pretty_printed: return bench::pretty_printed(compact);
  }
  return compact;
}

std::string save_args(Form form) {
  std::string text = "{\"document\":";
  serialize_session_file(text, bench::maximal_document());
  text += '}';
  return in_form(text, form);
}

void BM_SaveSessionArgs(benchmark::State& state, Form form) {
  CommandSurface surface;
  if (!surface.ready()) return state.SkipWithError("the command surface did not start");
  const std::string args = save_args(form);
  measure_call(state, args, session_max_total_bytes, [&](std::string text) {
    auto [ok, answer] = surface.call("save_session_file", std::move(text));
    if (ok && answer == "false") return true;
    state.SkipWithError(("unexpected answer: " + answer).c_str());
    return false;
  });
}
BENCHMARK_CAPTURE(BM_SaveSessionArgs, compact, Form::compact)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SaveSessionArgs, python_spaced, Form::python_spaced)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SaveSessionArgs, pretty_printed, Form::pretty_printed)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: RapidJSON's DOM of the same argument text.
void BM_SaveSessionArgsRapidJson(benchmark::State& state, Form form) {
  const std::string args = save_args(form);
  measure_call(state, args, session_max_total_bytes, [&](std::string text) {
    RapidDocument document;
    document.Parse(text.data(), text.size());
    if (!document.HasParseError() && document.IsObject()) return true;
    state.SkipWithError("RapidJSON refused the text");
    return false;
  });
}
BENCHMARK_CAPTURE(BM_SaveSessionArgsRapidJson, compact, Form::compact)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SaveSessionArgsRapidJson, python_spaced, Form::python_spaced)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SaveSessionArgsRapidJson, pretty_printed, Form::pretty_printed)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A `send_serial` of 10,000,000 bytes, refused for its length.
void BM_RefusedSendSerial(benchmark::State& state) {
  CommandSurface surface;
  if (!surface.ready()) return state.SkipWithError("the command surface did not start");
  constexpr std::size_t payload = 10'000'000;
  std::string args = "{\"sessionId\":1,\"bytes\":[";
  for (std::size_t i = 0; i < payload; ++i) args.append(i == 0 ? "" : ",").push_back(static_cast<char>('0' + i % 10));
  args += "]}";
  measure_call(state, args, payload, [&](std::string text) {
    auto [ok, answer] = surface.call("send_serial", std::move(text));
    if (!ok && answer == "Send a payload of 1 to 4096 bytes.") return true;
    state.SkipWithError(("unexpected answer: " + answer).c_str());
    return false;
  });
}
BENCHMARK(BM_RefusedSendSerial)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeserializeSessionFile16MiB(benchmark::State& state, Form form) {
  // Records of 4096 random bytes up to the largest file that is read (16 MiB in the compact form),
  // cut at a record boundary. The reader does not check the document's limits; validation comes after it.
  std::mt19937 rng(7);
  SessionFile file{1, "control", "COM3", "USB\\VID_0403&PID_6001\\A1", "2024-05-01T10:00:00.000Z", 0, 0, {}};
  for (std::uint64_t sequence = 1; sequence <= 1400; ++sequence) {
    file.records.push_back({sequence, static_cast<double>(sequence) * 1.37, sequence % 2 ? "TX" : "RX",
                            bench::random_bytes(rng, 4096), std::nullopt, 4096});
  }
  std::string text;
  serialize_session_file(text, file);
  text.resize((16u << 20) - 2);
  text.resize(text.rfind("},{") + 1);
  text += "]}";
  text = in_form(text, form);
  for (auto _ : state) {
    auto read = deserialize_session_file(text);
    if (!read) return state.SkipWithError(read.error().c_str());
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["file_bytes"] = static_cast<double>(text.size());
}
BENCHMARK_CAPTURE(BM_DeserializeSessionFile16MiB, compact, Form::compact)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeserializeSessionFile16MiB, pretty_printed, Form::pretty_printed)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wren
