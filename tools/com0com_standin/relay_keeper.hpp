#pragma once

// The keeper ("wrenport-keeper"): holds every pair's descriptors while its copier copies, takes
// the copier's changes of the table, and starts a new copier whenever that one ends unasked, or
// kills it first when its heartbeat has stayed still for `silence_limit` (stopped, or hung). One
// thread; it only waits.

#include "com0com_standin/relay_state.hpp"

namespace wren::os::relay {

// The keeper's life with its copier `copier`; its exit status.
int keep(Service& service, Partner copier);

}  // namespace wren::os::relay
