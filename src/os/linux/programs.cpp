#include "os/programs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "os/linux/command_line.hpp"
#include "os/linux/posix_files.hpp"
#include "os/linux/system_paths.hpp"

extern char** environ;

namespace wren::os {

namespace {

// pkexec's own exit code for a dismissed prompt; a refusal and every failure of its own give 127,
// told apart only by its message.
constexpr int pkexec_dismissed = 126;
constexpr std::string_view pkexec_refused_line_end = "Not authorized";
// How often the launcher is looked at while the gate is open (its prompt may be).
constexpr int authorisation_check_ms = 20;

std::uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 255;
}

class ChildProcess final : public Process {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~ChildProcess() override {
    // Nobody waits for a program that is left running; the kernel reaps it once we are gone.
    if (!reaped_) (void)::waitpid(pid_, nullptr, WNOHANG);
  }

  std::uint32_t process_id() const override { return static_cast<std::uint32_t>(pid_); }

  Result<std::optional<std::uint32_t>> wait_for(std::chrono::milliseconds timeout) override {
    if (reaped_) return std::optional<std::uint32_t>(code_);
    if (!pidfd_.valid()) return std::unexpected(error_from_errno(ESRCH));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entry{pidfd_.get(), POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::unexpected(last_error());
      if (ready == 0) return std::optional<std::uint32_t>();
      int status = 0;
      if (::waitpid(pid_, &status, 0) < 0) return std::unexpected(last_error());
      reaped_ = true;
      code_ = exit_code_of(status);
      return std::optional<std::uint32_t>(code_);
    }
  }

 private:
  pid_t pid_;
  Fd pidfd_;
  bool reaped_ = false;
  std::uint32_t code_ = 0;
};

class OpenProgramFile final : public HeldFile {
 public:
  explicit OpenProgramFile(Fd fd) : fd_(std::move(fd)) {}

 private:
  Fd fd_;
};

// Starts argv[0] (a full path) in `working_folder`. `keep_fd`, when given, stays open in the child
// across the exec; `error_fd`, when given, is its standard error. An exec that fails is reported as
// that failure, not as a started program.
Result<pid_t> spawn(const std::vector<std::string>& argv, const std::string& working_folder, int keep_fd,
                    int error_fd = -1) {
  std::vector<char*> pointers;
  for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(last_error());
  const pid_t pid = ::fork();
  if (pid < 0) {
    const Error error = last_error();
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(error);
  }
  if (pid == 0) {
    if (keep_fd >= 0) (void)::fcntl(keep_fd, F_SETFD, 0);
    if (error_fd == STDERR_FILENO) (void)::fcntl(error_fd, F_SETFD, 0);
    if (error_fd >= 0 && error_fd != STDERR_FILENO) (void)::dup2(error_fd, STDERR_FILENO);
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    int failure = 0;
    if (!working_folder.empty() && ::chdir(working_folder.c_str()) != 0) {
      failure = errno;
    } else {
      ::execve(pointers[0], pointers.data(), environ);
      failure = errno;
    }
    (void)!::write(report[1], &failure, sizeof failure);
    ::_exit(127);
  }
  ::close(report[1]);
  int failure = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == sizeof failure) {
    (void)::waitpid(pid, nullptr, 0);
    return std::unexpected(error_from_errno(failure));
  }
  return pid;
}

std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
  while (!folders.empty()) {
    const std::size_t colon = folders.find(':');
    const std::string folder(folders.substr(0, colon));
    folders.remove_prefix(colon == std::string_view::npos ? folders.size() : colon + 1);
    if (folder.empty() || folder.front() != '/') continue;
    const std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string process_name(pid_t pid) {
  auto name = read_whole_file("/proc/" + std::to_string(pid) + "/comm");
  if (!name) return {};
  if (name->ends_with('\n')) name->pop_back();
  return *name;
}

// What pkexec wrote to `messages` before it gave up: its non-empty lines, trimmed.
std::vector<std::string> pkexec_message_lines(int messages) {
  std::string text;
  char buffer[1024];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(messages, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

// A pkexec that ended without running the program: a dismissed prompt (126) or a refused
// authorisation is the user's refusal; anything else (no authentication agent, no polkit
// authority, a broken call) is a failure of the launch, in pkexec's own words.
Error pkexec_failure(std::uint32_t code, int messages) {
  const std::vector<std::string> lines = pkexec_message_lines(messages);
  const bool refused = std::any_of(lines.begin(), lines.end(),
                                   [](const std::string& line) { return line.ends_with(pkexec_refused_line_end); });
  if (code == pkexec_dismissed || refused) {
    return Error{elevation_cancelled_code, ErrorKind::cancelled, "The elevation was refused."};
  }
  if (lines.empty()) return error_with_text("pkexec ended with exit code " + std::to_string(code) + ".");
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : " ") + line;
  return error_with_text(std::move(text));
}

// pkexec marks every descriptor above 2 close-on-exec before it runs the program, so the end of
// `gate` closes once pkexec has run it or has given up. Which of the two: the process name
// changes with the exec; otherwise pkexec itself ends, having written why to `messages`. A launcher
// that leaks the gate into the program (or into anything it leaves running) never closes it, so
// both are also looked at while the gate is open: the exec or the end answers either way.
Result<void> await_authorisation(pid_t pid, Fd gate, int messages) {
  pollfd entry{gate.get(), POLLIN, 0};
  for (;;) {
    if (process_name(pid) != "pkexec") return {};
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      int status = 0;
      (void)::waitpid(pid, &status, 0);
      return std::unexpected(pkexec_failure(exit_code_of(status), messages));
    }
    // Once the gate has closed, the exec or the end follows within moments.
    const int ready = ::poll(&entry, 1, entry.fd < 0 ? 1 : authorisation_check_ms);
    if (ready < 0 && errno != EINTR) return std::unexpected(last_error());
    if (ready > 0) entry.fd = -1;
  }
}

// Whether nobody but root (or this process's own user) can change or replace `path`: walked from
// the system root, or from "/" for a path outside it, following no link, every folder and the entry
// itself trusted as the system's own files are.
bool only_root_may_change(const std::string& path) {
  std::string root = system_root_from_environment();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string_view rest = path;
  if (root != "/" && rest.starts_with(root + "/")) {
    rest.remove_prefix(root.size() + 1);
  } else {
    root = "/";
    while (rest.starts_with('/')) rest.remove_prefix(1);
  }
  auto folder = open_trusted_folder(root);
  if (!folder) return false;
  const std::size_t slash = rest.find_last_of('/');
  if (slash != std::string_view::npos) {
    auto parent = open_folder_beneath(folder->get(), rest.substr(0, slash));
    if (!parent) return false;
    folder = std::move(parent);
    rest.remove_prefix(slash + 1);
  }
  const auto entry = is_trusted_entry(folder->get(), std::string(rest));
  return entry && *entry;
}

class SystemPrograms final : public Programs {
 public:
  Result<std::string> own_executable_path() override {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n < 0) return std::unexpected(last_error());
    if (static_cast<std::size_t>(n) == sizeof buffer) return std::unexpected(error_from_errno(ENAMETOOLONG));
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  Result<PathInfo> path_info(std::string_view path, bool follow_links) override {
    struct stat info {};
    const std::string name(path);
    if ((follow_links ? ::stat(name.c_str(), &info) : ::lstat(name.c_str(), &info)) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return PathInfo{};
      return std::unexpected(last_error());
    }
    PathInfo found;
    found.is_link = S_ISLNK(info.st_mode);
    found.kind = S_ISREG(info.st_mode) ? PathKind::file : S_ISDIR(info.st_mode) ? PathKind::folder : PathKind::other;
    found.administrator_only = !follow_links && only_root_may_change(name);
    return found;
  }

  Result<std::string> known_folder(KnownFolder folder) override {
    const std::string root = system_root_from_environment();
    return folder == KnownFolder::program_files ? program_files_folder(root) : program_files_x86_folder(root);
  }

  Result<std::unique_ptr<HeldFile>> open_program_file(std::string_view path) override {
    Fd fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(last_error());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_error());
    if (S_ISDIR(info.st_mode)) return std::unexpected(error_from_errno(EISDIR));
    return std::make_unique<OpenProgramFile>(std::move(fd));
  }

  Result<std::unique_ptr<Process>> launch_elevated(std::string_view program, std::string_view working_folder,
                                                   std::string_view parameters) override {
    std::vector<std::string> argv{std::string(program)};
    for (auto& argument : split_command_line(parameters)) argv.push_back(std::move(argument));
    if (::geteuid() == 0) return started(spawn(argv, std::string(working_folder), -1));
    const auto pkexec = find_on_path("pkexec");
    if (!pkexec) return std::unexpected(error_with_text("No pkexec was found on PATH to run the program as root.", ErrorKind::not_found));
    // pkexec runs the program itself, so its prompt names the program (and the program's polkit
    // action applies); it clears the environment, so the elevated run uses the system's real
    // locations.
    argv.insert(argv.begin(), {*pkexec, "--keep-cwd"});

    // pkexec's messages go to a memory file: read once it gives up, and what the program itself
    // may write there later is read by nobody.
    Fd messages(::memfd_create("pkexec-messages", MFD_CLOEXEC));
    if (!messages.valid()) return std::unexpected(last_error());
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) return std::unexpected(last_error());
    Fd gate_read(gate[0]);
    Fd gate_write(gate[1]);
    auto pid = spawn(argv, std::string(working_folder), gate_write.get(), messages.get());
    if (!pid) return std::unexpected(pid.error());
    gate_write.reset(-1);
    if (auto authorised = await_authorisation(*pid, std::move(gate_read), messages.get()); !authorised) {
      return std::unexpected(authorised.error());
    }
    return std::unique_ptr<Process>(std::make_unique<ChildProcess>(*pid));
  }

  Result<std::unique_ptr<Process>> start(std::string_view program, std::string_view working_folder,
                                         std::span<const std::string> arguments) override {
    std::vector<std::string> argv{std::string(program)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return started(spawn(argv, std::string(working_folder), -1));
  }

 private:
  static Result<std::unique_ptr<Process>> started(Result<pid_t> pid) {
    if (!pid) return std::unexpected(pid.error());
    return std::unique_ptr<Process>(std::make_unique<ChildProcess>(*pid));
  }
};

}  // namespace

std::unique_ptr<Programs> make_system_programs() { return std::make_unique<SystemPrograms>(); }

}  // namespace wren::os
