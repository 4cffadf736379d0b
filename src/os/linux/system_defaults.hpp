#pragma once

// What a root program that a user started (through pkexec or a set-user-id program) does first, so
// that nothing of that user's process carries over into root's work or into what root starts:
// every resource limit becomes PID 1's (where the process may not raise a hard limit that far, as
// near as its own hard limit lets it), the umask 022, the priority 0, the out-of-memory score
// adjustment 0, every signal disposition the default but SIGXFSZ's, which is ignored, and the
// signal mask empty. A user's `ulimit -f 0` could otherwise make root's writes fail half-way, and
// `ulimit -t 2` would end root's daemons; where the system's own file size limit is that low, a
// write past it fails (and is undone by whoever made it) rather than killing the writer half-way.
//
// Threads: `reset_to_system_defaults` and `leave_callers_session` while the process has one thread,
// before anything else; `requesting_user_id` from any thread.

#include <sys/types.h>

#include <optional>

#include "os/error.hpp"

namespace wren::os {

// The first failure, after trying every setting.
[[nodiscard]] Result<void> reset_to_system_defaults();

// The user who asked for this run: the one pkexec ran it for (its PKEXEC_UID), else the real user.
[[nodiscard]] uid_t requesting_user_id();

// A terminal sends Ctrl+C, Ctrl+\ and Ctrl+Z to its foreground process group and a hang-up to its
// session, whatever user their processes run as. Root's work that must not stop half-way runs apart
// from the caller's: this forks, and the child leaves for a session of its own without a
// controlling terminal and gets nothing back (it goes on with the work), while this process ignores
// the terminal's signals, waits for the child and gets its exit code to end with (128 plus the
// signal's number for a child a signal ended), so whoever waits for this process still learns the
// outcome. Fails in the process where the fork or the new session failed.
[[nodiscard]] Result<std::optional<int>> leave_callers_session();

// Moves the calling process into the root cgroup of every mounted hierarchy, the cgroup v2 one and
// each of v1 beside it, out of whichever cgroup (a user's session, a delegated one, a freezer group
// the user may write, whose freeze or kill would otherwise reach root's work) it was started in.
void join_root_cgroups();

}  // namespace wren::os
