// A test fixture that stands in for pkexec on PATH (built as "pkexec" in its own folder): it runs
// the program as the calling user, behaving as pkexec does towards its caller. It marks every
// descriptor above 2 close-on-exec, resets the environment to pkexec's short list plus PKEXEC_UID,
// honours --keep-cwd (else it moves to the home folder), and execs the program, so the process id
// and the exit code are the program's. FAKE_PKEXEC_ANSWER=dismiss ends it with 126 (a dismissed
// prompt), =deny with 127 (not authorised), without running anything. Installed set-user-id root,
// as pkexec is, it runs the program as root; otherwise as the calling user.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (const char* answer = std::getenv("FAKE_PKEXEC_ANSWER")) {
    if (std::strcmp(answer, "dismiss") == 0) return 126;
    if (std::strcmp(answer, "deny") == 0) return 127;
  }
  int first = 1;
  bool keep_cwd = false;
  if (first < argc && std::strcmp(argv[first], "--keep-cwd") == 0) {
    keep_cwd = true;
    ++first;
  }
  if (first >= argc || argv[first][0] != '/') return 127;
  const uid_t caller = ::getuid();
  if (::geteuid() == 0 && caller != 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) return 127;
  }

  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(fds)) {
      const int fd = std::atoi(entry->d_name);
      if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::closedir(fds);
  }

  std::vector<std::string> kept;
  for (const char* name : {"SHELL", "LANG", "TERM", "PATH", "LOGNAME", "USER", "HOME"}) {
    if (const char* value = std::getenv(name)) kept.push_back(std::string(name) + "=" + value);
  }
  kept.push_back("PKEXEC_UID=" + std::to_string(caller));
  if (!keep_cwd) {
    if (const char* home = std::getenv("HOME")) (void)!::chdir(home);
  }
  std::vector<char*> environment;
  for (auto& entry : kept) environment.push_back(entry.data());
  environment.push_back(nullptr);
  ::execve(argv[first], argv + first, environment.data());
  return 127;
}
