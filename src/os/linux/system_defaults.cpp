#include "os/linux/system_defaults.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "os/linux/mounts.hpp"
#include "os/linux/posix_files.hpp"
#include "os/utf8.hpp"

namespace wren::os {

Result<void> reset_to_system_defaults() {
  std::optional<Error> first;
  const auto note = [&first](bool ok) {
    if (!ok && !first) first = last_error();
  };
  for (int resource = 0; resource < RLIMIT_NLIMITS; ++resource) {
    const auto which = static_cast<__rlimit_resource>(resource);
    rlimit limit{};
    if (::prlimit(1, which, nullptr, &limit) != 0) {
      note(false);
      continue;
    }
    if (::setrlimit(which, &limit) == 0) continue;
    // Without the right to raise a hard limit (a container can withhold it from root), as near as
    // the hard limit this process has.
    rlimit own{};
    note(errno == EPERM && ::getrlimit(which, &own) == 0);
    limit.rlim_max = own.rlim_max;
    limit.rlim_cur = std::min(limit.rlim_cur, own.rlim_max);
    note(::setrlimit(which, &limit) == 0);
  }
  ::umask(022);
  note(::setpriority(PRIO_PROCESS, 0, 0) == 0);
  Fd score(::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC));
  note(score.valid() && write_all(score.get(), "0").has_value());
  for (int signal = 1; signal < NSIG; ++signal) {
    // SIGKILL and SIGSTOP cannot be changed; the real-time signals glibc keeps for itself refuse. A
    // write past the file size limit fails (EFBIG) rather than ending the writer half-way.
    if (signal != SIGKILL && signal != SIGSTOP) (void)::signal(signal, signal == SIGXFSZ ? SIG_IGN : SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  note(::sigprocmask(SIG_SETMASK, &none, nullptr) == 0);
  if (first) return std::unexpected(*first);
  return {};
}

uid_t requesting_user_id() {
  if (const char* text = std::getenv("PKEXEC_UID")) {
    if (const auto uid = parse_unsigned<std::uint32_t>(text)) return *uid;
  }
  return ::getuid();
}

Result<std::optional<int>> leave_callers_session() {
  // Ignored before the fork, so that the child is out of reach from its first instruction on; the
  // child's reset to the defaults comes after it has left the session. A SIGCHLD the caller set to
  // be ignored would leave nothing to wait for.
  for (const int signal : {SIGINT, SIGQUIT, SIGTSTP, SIGHUP, SIGTTIN, SIGTTOU}) (void)::signal(signal, SIG_IGN);
  (void)::signal(SIGCHLD, SIG_DFL);
  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(last_error());
  if (child == 0) {
    if (::setsid() < 0) return std::unexpected(last_error());
    return std::optional<int>();
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

void join_root_cgroups() {
  for (const Mount& mount : mounts()) {
    if (mount.type != "cgroup2" && mount.type != "cgroup") continue;
    Fd procs(::open((mount.mount_point / "cgroup.procs").c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (procs.valid()) (void)write_all(procs.get(), std::to_string(::getpid()));
  }
}

}  // namespace wren::os
