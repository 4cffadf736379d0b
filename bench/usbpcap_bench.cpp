// The capture hot paths: parsing the capture driver's pcap stream into a session's traffic buffer,
// in 64 KiB reads as the reader gets them, and turning usbmon events into that stream.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "os/linux/usbmon_pcap.hpp"
#include "support/capture_streams.hpp"
#include "capture/usbpcap.hpp"

namespace {

using wren::testing::PcapPacket;
using wren::testing::StreamBytes;
using wren::testing::UsbmonEvent;

constexpr std::size_t stream_size = 64u << 20;
constexpr std::size_t read_size = 65536;

void append(StreamBytes& out, const StreamBytes& bytes) { wren::testing::put_bytes(out, bytes); }

// A 64 MiB stream of bulk traffic: for every transfer of the target (64-byte reads and writes) a
// submission and a completion, and as much traffic of another device, which the parser skips.
StreamBytes bulk_stream() {
  StreamBytes stream = wren::testing::pcap_global_header();
  const StreamBytes payload(64, 0x5A);
  for (std::uint64_t irp = 1; stream.size() < stream_size; irp += 2) {
    const auto ts = static_cast<std::uint32_t>(irp);
    append(stream, wren::testing::pcap_bytes({.ts_usec = ts, .irp = irp, .device = 5, .endpoint = 0x83}));
    append(stream, wren::testing::pcap_bytes({.ts_usec = ts, .irp = irp, .completion = true, .device = 5, .endpoint = 0x83,
                                              .data_length = 64, .payload = payload}));
    append(stream, wren::testing::pcap_bytes({.ts_usec = ts, .irp = irp + 1, .device = 5, .endpoint = 0x04, .data_length = 64,
                                              .payload = payload}));
    append(stream, wren::testing::pcap_bytes({.ts_usec = ts, .irp = irp + 1, .completion = true, .device = 5, .endpoint = 0x04}));
    append(stream, wren::testing::pcap_bytes({.ts_usec = ts, .irp = irp, .completion = true, .device = 6, .endpoint = 0x81,
                                              .data_length = 64, .payload = payload}));
  }
  return stream;
}

void BM_ParsePcapStreamIntoTrafficBuffer(benchmark::State& state) {
  const StreamBytes stream = bulk_stream();
  std::uint64_t records = 0;
  for (auto _ : state) {
    auto buffer = wren::new_traffic_buffer(std::nullopt);
    wren::UsbpcapStreamParser parser(5, 0x04, 0x83, buffer);
    for (std::size_t at = 0; at < stream.size(); at += read_size) {
      const std::size_t piece = std::min(read_size, stream.size() - at);
      if (!parser.feed(std::span(stream).subspan(at, piece))) state.SkipWithError("the stream did not parse");
    }
    (void)buffer->with_locked([&](wren::TrafficBuffer& traffic) { records += traffic.dropped() + traffic.size(); });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["records"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ParsePcapStreamIntoTrafficBuffer)->Unit(benchmark::kMillisecond);

// usbmon events of a busy bus (the target's bulk reads and writes and another device's), as the
// kernel hands them out.
void BM_TranslateUsbmonEvents(benchmark::State& state) {
  std::vector<UsbmonEvent> events;
  const StreamBytes payload(64, 0x5A);
  for (std::uint64_t id = 1; events.size() < 100000; id += 2) {
    events.push_back({.id = id, .type = 'S', .endpoint = 0x83, .devnum = 5, .status = -115, .length = 512});
    events.push_back({.id = id, .type = 'C', .endpoint = 0x83, .devnum = 5, .length = 64, .data = payload});
    events.push_back({.id = id + 1, .type = 'S', .endpoint = 0x04, .devnum = 5, .status = -115, .length = 64, .data = payload});
    events.push_back({.id = id + 1, .type = 'C', .endpoint = 0x04, .devnum = 5, .length = 64});
    events.push_back({.id = id, .type = 'C', .endpoint = 0x81, .devnum = 6, .length = 64, .data = payload});
  }
  const StreamBytes input = wren::testing::usbmon_bytes(events);
  wren::os::UsbmonPcapTranslator::AddressFilter filter{};
  filter[0] = 1 << 5;
  std::vector<std::uint8_t> out;
  out.reserve(input.size());
  for (auto _ : state) {
    wren::os::UsbmonPcapTranslator translator;
    out.clear();
    translator.start_filtering(filter, out);
    for (std::size_t at = 0; at < input.size(); at += read_size) {
      if (!translator.feed(std::span(input).subspan(at, std::min(read_size, input.size() - at)), out)) {
        state.SkipWithError("the events did not translate");
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events.size()));
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TranslateUsbmonEvents)->Unit(benchmark::kMillisecond);

}  // namespace
