// A test fixture that stands in for pkexec on PATH (built as "pkexec" in its own folder): it runs
// the program as the calling user, behaving as pkexec does towards its caller. It marks every
// descriptor above 2 close-on-exec, resets the environment to pkexec's short list plus PKEXEC_UID
// but keeps the WRENPORT_* settings (the only road by which a test's fixture roots reach an
// elevated program: pkexec itself drops them), honours --keep-cwd (else it moves to the home
// folder), and execs the program, so the process id and the exit code are the program's.
//
// FAKE_PKEXEC_ANSWER makes it end as pkexec ends when it runs nothing, with pkexec's message on
// standard error: "dismiss" (126, a dismissed prompt), "deny" (127, not authorised), "no-agent"
// (127, no authentication agent), "no-authority" (127, no polkit authority to ask), "trap" (killed
// by SIGTRAP without a word, as pkexec is at the end of its text prompt's input).
// FAKE_PKEXEC_ARGV names a file that receives its arguments, one a line, written with the caller's
// rights. Installed set-user-id root, as pkexec is, it runs the program as root; otherwise as the
// calling user.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

struct Answer {
  const char* name;
  int code;
  const char* message;
};

constexpr Answer answers[] = {
    {"dismiss", 126, "Error executing command as another user: Request dismissed\n"},
    {"deny", 127, "Error executing command as another user: Not authorized\n\nThis incident has been reported.\n"},
    {"no-agent", 127, "Error executing command as another user: No authentication agent found.\n"},
    {"no-authority", 127, "Error getting authority: Error initializing authority: Could not connect: No such file or directory\n"},
};

void log_arguments(int argc, char** argv) {
  const char* log = std::getenv("FAKE_PKEXEC_ARGV");
  if (log == nullptr) return;
  const uid_t elevated = ::geteuid();
  if (::seteuid(::getuid()) != 0) return;
  if (FILE* file = std::fopen(log, "w")) {
    for (int i = 0; i < argc; ++i) std::fprintf(file, "%s\n", argv[i]);
    std::fclose(file);
  }
  (void)!::seteuid(elevated);
}

}  // namespace

int main(int argc, char** argv) {
  log_arguments(argc, argv);
  if (const char* answer = std::getenv("FAKE_PKEXEC_ANSWER")) {
    for (const auto& scripted : answers) {
      if (std::strcmp(answer, scripted.name) == 0) {
        std::fputs(scripted.message, stderr);
        return scripted.code;
      }
    }
    if (std::strcmp(answer, "trap") == 0) {
      const rlimit no_core{0, 0};
      (void)::setrlimit(RLIMIT_CORE, &no_core);
      std::signal(SIGTRAP, SIG_DFL);
      std::raise(SIGTRAP);
    }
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
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with("WRENPORT_")) kept.emplace_back(*entry);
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
