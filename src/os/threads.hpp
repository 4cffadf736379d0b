#pragma once

#include <string_view>

namespace wren::os {

// Gives the calling thread its name as the kernel shows it. Linux keeps at most 15 bytes of a
// thread name; the layer cuts longer names, the system keeps the full name itself.
void set_current_thread_name(std::string_view name);

}  // namespace wren::os
