#pragma once

// The Monitor's capture back ends as a table: one row per `MonitorBackend` value, in the enum's
// order, each starting its back end on what it needs of the platform. A new back end is its own
// file, its value and JSON name (lib/records.hpp) and a row here.

#include "capture/monitor_start.hpp"
#include "os/platform.hpp"

namespace wren {

// The back ends bound to `platform`, which must outlive every session they start: the USB capture
// (in-process or, when denied, in the elevated companion), then the capture reader program.
[[nodiscard]] MonitorBackends make_monitor_backends(const os::Platform& platform);

}  // namespace wren
