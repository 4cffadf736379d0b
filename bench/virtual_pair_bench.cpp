// Throughput through a virtual null-modem pair against a bare pseudo-terminal, in the same run: a
// writer pushes 4 KiB writes as fast as they are taken into one end while a reader drains the
// other. The bare pty is one hop (slave to master); the pair is the relay's two ptys, from the A
// endpoint's device path to the B endpoint's. The relay is the service the stand-in setup tool starts,
// here run in a child process of the benchmark (as root: the service takes root's requests only). Run by bench/run.sh; WREN_BENCH_MIB sets the
// bytes of each transfer (64 MiB by default). The two run interleaved, WREN_BENCH_ROUNDS rounds (5
// by default); figures are medians over the rounds, the ratio the median of each round's ratio.
// Beside them, two bare ptys carry at once, one each way as the pair's two hops do: a relay can be
// no faster than the slower of those, so its ratio over bare is the ceiling of the pair's ratio on
// this machine.
//
// Columns: bare_MB/s, pair_MB/s, ratio (pair over bare; the goal is at least 0.8), two_hops_MB/s
// and ceiling (two_hops over bare).

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/median.hpp"
#include "support/relay_service_fixture.hpp"
#include "support/test_support.hpp"

namespace wren {
namespace {

using Clock = std::chrono::steady_clock;

long positive_env(const char* name, long fallback) {
  const char* text = std::getenv(name);
  const long value = text != nullptr ? std::strtol(text, nullptr, 10) : fallback;
  return value > 0 ? value : fallback;
}

int open_raw(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  termios settings{};
  ::tcgetattr(fd, &settings);
  ::cfmakeraw(&settings);
  ::tcsetattr(fd, TCSANOW, &settings);
  return fd;
}

// Seconds to move `bytes` from `in` to `out`, each side on its own thread; negative on a failure.
double transfer(int in, int out, std::size_t bytes) {
  const auto start = Clock::now();
  std::thread writer([in, bytes] {
    std::vector<char> chunk(4096, 'x');
    for (std::size_t sent = 0; sent < bytes;) {
      const ssize_t n = ::write(in, chunk.data(), std::min(chunk.size(), bytes - sent));
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
  std::vector<char> buffer(65536);
  std::size_t received = 0;
  while (received < bytes) {
    const ssize_t n = ::read(out, buffer.data(), buffer.size());
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  writer.join();
  if (received < bytes) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct BarePty {
  BarePty() : master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    ::grantpt(master);
    ::unlockpt(master);
    slave = open_raw(::ptsname(master));
  }
  ~BarePty() {
    ::close(slave);
    ::close(master);
  }
  BarePty(const BarePty&) = delete;
  BarePty& operator=(const BarePty&) = delete;
  int master;
  int slave;
};

double bare_pty_seconds(std::size_t bytes) {
  const BarePty pty;
  return transfer(pty.slave, pty.master, bytes);
}

// The slower of two bare ptys carrying at once, one from slave to master and one from master to
// slave.
double two_hops_seconds(std::size_t bytes) {
  const BarePty first;
  const BarePty second;
  double other = -1;
  std::thread reverse([&] { other = transfer(second.master, second.slave, bytes); });
  const double forward = transfer(first.slave, first.master, bytes);
  reverse.join();
  return forward <= 0 || other <= 0 ? -1 : std::max(forward, other);
}

double pair_seconds(std::size_t bytes) {
  testing::RelayServiceFixture service;
  const auto pair = service.add_pair(0);
  if (!pair || !service.start()) return -1;
  const int a = open_raw(pair->link_a);
  const int b = open_raw(pair->link_b);
  const double seconds = a >= 0 && b >= 0 ? transfer(a, b, bytes) : -1;
  ::close(a);
  ::close(b);
  return seconds;
}

void BM_PairAgainstBarePty(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(positive_env("WREN_BENCH_MIB", 64)) << 20;
  const long rounds = positive_env("WREN_BENCH_ROUNDS", 5);
  const double megabytes = static_cast<double>(bytes) / 1e6;
  std::vector<double> bare_rates;
  std::vector<double> pair_rates;
  std::vector<double> ratios;
  std::vector<double> two_hops_rates;
  std::vector<double> ceilings;
  for (auto _ : state) {
    for (long round = 0; round < rounds; ++round) {
      const double bare = bare_pty_seconds(bytes);
      const double pair = pair_seconds(bytes);
      const double two_hops = two_hops_seconds(bytes);
      if (bare <= 0 || pair <= 0 || two_hops <= 0) {
        state.SkipWithError("a transfer did not complete");
        return;
      }
      bare_rates.push_back(megabytes / bare);
      pair_rates.push_back(megabytes / pair);
      ratios.push_back(bare / pair);
      two_hops_rates.push_back(megabytes / two_hops);
      ceilings.push_back(bare / two_hops);
    }
  }
  state.counters["bare_MB/s"] = bench::median(bare_rates);
  state.counters["pair_MB/s"] = bench::median(pair_rates);
  state.counters["ratio"] = bench::median(ratios);
  state.counters["two_hops_MB/s"] = bench::median(two_hops_rates);
  state.counters["ceiling"] = bench::median(ceilings);
}

BENCHMARK(BM_PairAgainstBarePty)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wren
