#pragma once

// Who has a device open: every open descriptor of every process this process may look at
// (/proc/<pid>/fd), compared by device number. Root sees all processes; a normal user its own.

#include <sys/types.h>

#include <optional>
#include <string>

namespace wren::os {

// The device number of the character device `path` names (links followed), if it is one.
[[nodiscard]] std::optional<dev_t> char_device_of(const std::string& path);

// True when a descriptor other than `own_fd` of this process has the device `device` open.
// `own_fd` < 0 counts every descriptor.
[[nodiscard]] bool device_open_elsewhere(dev_t device, int own_fd);

}  // namespace wren::os
