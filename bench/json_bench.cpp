// The JSON hot paths: the poll reply, reading a session file, and the command path's parse of a
// large argument object (a save_session_file document).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "base/json.hpp"
#include "lib/records.hpp"

namespace {

std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

wren::DocumentRecord document_record(std::mt19937& rng, std::uint64_t sequence, std::size_t payload) {
  return {sequence, static_cast<double>(sequence) * 1.37, sequence % 2 ? "TX" : "RX", random_bytes(rng, payload),
          std::nullopt, payload};
}

// A session document whose text is at least `min_size` bytes.
std::string session_text(std::size_t min_size, std::size_t payload) {
  std::mt19937 rng(7);
  wren::SessionFile file{1, "control", "COM3", "USB\\VID_0403&PID_6001\\A1", "2024-05-01T10:00:00.000Z", 0, 0, {}};
  std::size_t estimate = 0;
  for (std::uint64_t sequence = 1; estimate < min_size; ++sequence) {
    file.records.push_back(document_record(rng, sequence, payload));
    estimate += payload * 4 + 100;
  }
  std::string text;
  wren::serialize_session_file(text, file);
  return text;
}

void BM_SerializePollResult(benchmark::State& state) {
  std::mt19937 rng(1);
  wren::PollResult result;
  for (std::uint64_t i = 1; i <= 1024; ++i) {
    result.records.push_back({i, static_cast<double>(i) * 0.25, i % 2 ? wren::Direction::tx : wren::Direction::rx,
                              random_bytes(rng, 4096), std::nullopt, 4096});
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    out.reserve(128);
    wren::serialize_poll_result(out, result);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SerializePollResult)->Unit(benchmark::kMillisecond);

void BM_DeserializeSessionFile16MiB(benchmark::State& state) {
  // Records of 4096 random bytes up to the largest file that is read (16 MiB), cut at a record
  // boundary. The reader does not check the document's limits; validation comes after it.
  std::string text = session_text(20u << 20, 4096);
  text.resize((16u << 20) - 2);
  text.resize(text.rfind("},{") + 1);
  text += "]}";
  for (auto _ : state) {
    auto file = wren::deserialize_session_file(text);
    if (!file) state.SkipWithError(file.error().c_str());
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["file_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DeserializeSessionFile16MiB)->Unit(benchmark::kMillisecond);

// The largest valid document (512 records of 4096 bytes) as the argument object of a save.
std::string save_args() { return "{\"document\":" + session_text(512 * (4096 * 4 + 100), 4096) + "}"; }

void BM_ParseValueLargeArgs(benchmark::State& state) {
  const std::string text = save_args();
  for (auto _ : state) {
    auto value = wren::json::parse_value(text);
    if (!value) state.SkipWithError(value.error().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["args_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseValueLargeArgs)->Unit(benchmark::kMillisecond);

void BM_SessionFileFromJson(benchmark::State& state) {
  const std::string text = save_args();
  auto value = wren::json::parse_value(text);
  const wren::json::Value& document = *value->find("document");
  for (auto _ : state) {
    auto file = wren::session_file_from_json(document);
    if (!file) state.SkipWithError(file.error().c_str());
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SessionFileFromJson)->Unit(benchmark::kMillisecond);

}  // namespace
