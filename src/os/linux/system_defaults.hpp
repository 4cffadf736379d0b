#pragma once

// What a root program that a user started (through pkexec or a set-user-id program) does first, so
// that nothing of that user's process carries over into root's work or into what root starts:
// every resource limit becomes PID 1's (where the process may not raise a hard limit that far, as
// near as its own hard limit lets it), the umask 022, the priority 0, the out-of-memory score
// adjustment 0, every signal disposition the default and the signal mask empty. A user's `ulimit -f
// 0` could otherwise make root's writes fail half-way, and `ulimit -t 2` would end root's daemons.
//
// Threads: call these while the process has one thread, before anything else.

#include <sys/types.h>

#include "os/error.hpp"

namespace wren::os {

// The first failure, after trying every setting.
[[nodiscard]] Result<void> reset_to_system_defaults();

// The user who asked for this run: the one pkexec ran it for (its PKEXEC_UID), else the real user.
[[nodiscard]] uid_t requesting_user_id();

}  // namespace wren::os
