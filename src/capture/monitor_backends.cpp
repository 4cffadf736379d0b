/*
 * Builds the Monitor's back-end table: a constexpr array of rows, each pairing a `MonitorBackend`
 * value with a captureless lambda that takes from `os::Platform` what its back end needs and
 * starts it. `make_monitor_backends` wraps each row's function pointer in a `MonitorBackendStart`
 * that holds the platform by reference, so the platform must outlive every session. Two
 * static_asserts keep row i at enum value i, so callers can index the result by the enum's value.
 */
#include "capture/monitor_backends.hpp"

#include <utility>

#include "capture/monitor.hpp"
#include "capture/usbpcap_helper.hpp"

namespace wren {

namespace {

struct MonitorBackendRow {
  MonitorBackend backend;
  // This is a plain function pointer so the array can stay constexpr; the lambdas below capture
  // nothing and convert to it.
  Result<WorkerThread> (*start)(const os::Platform& platform, std::string_view identity, std::uint64_t session_id,
                                SharedStopFlag stop, SharedTrafficBuffer buffer);
};

constexpr std::array monitor_backend_rows{
    MonitorBackendRow{MonitorBackend::usb_pcap,
                      [](const os::Platform& p, std::string_view identity, std::uint64_t, SharedStopFlag stop,
                         SharedTrafficBuffer buffer) {
                        // The USB capture ignores the session id and gets a narrower view built
                        // from the platform's members.
                        const UsbpcapHelperPlatform platform{
                            {*p.usb_devices, *p.usbpcap_devices}, *p.programs, *p.capture_pipes, *p.random};
                        return start_usbpcap_backend(platform, identity, std::move(stop), std::move(buffer));
                      }},
    MonitorBackendRow{MonitorBackend::pro,
                      [](const os::Platform& p, std::string_view identity, std::uint64_t session_id,
                         SharedStopFlag stop, SharedTrafficBuffer buffer) {
                        return start_capture_reader_backend(*p.processes, *p.random, identity, session_id,
                                                            std::move(stop), std::move(buffer));
                      }},
};

static_assert(monitor_backend_rows.size() == monitor_backend_count, "a row for every back end");
// This check runs at compile time, so a reordered row fails the build instead of starting the
// wrong back end.
static_assert([] {
  for (std::size_t i = 0; i < monitor_backend_rows.size(); ++i) {
    if (static_cast<std::size_t>(monitor_backend_rows[i].backend) != i) return false;
  }
  return true;
}(), "the rows in the enum's order");

}  // namespace

MonitorBackends make_monitor_backends(const os::Platform& platform) {
  MonitorBackends backends;
  for (std::size_t i = 0; i < backends.size(); ++i) {
    // Each closure copies only its row's pointer and the platform's address.
    backends[i] = [&platform, start = monitor_backend_rows[i].start](std::string_view identity,
                                                                     std::uint64_t session_id, SharedStopFlag stop,
                                                                     SharedTrafficBuffer buffer) {
      return start(platform, identity, session_id, std::move(stop), std::move(buffer));
    };
  }
  return backends;
}

}  // namespace wren
