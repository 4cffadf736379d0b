#include "os/processes.hpp"

#include "os/linux/mounts.hpp"

#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace wren::os {

namespace {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct PipeEnds {
  Fd read;
  Fd write;
};

Result<PipeEnds> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(error_from_errno(errno));
  return PipeEnds{Fd(fds[0]), Fd(fds[1])};
}

int exit_code_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

// What a program killed with SIGKILL would leave behind: the cgroups of its children (with whatever
// still runs in them) and its stop semaphores. A process of its own, started when the first of
// them is made and kept for the program's lifetime, is told of each while it exists, and removes
// those still there once this program has ended in whatever way: when the write end of its
// lifeline, which only this program holds, closes.
class Warden {
 public:
  enum class Kind : char { cgroup = 'c', file = 'f' };

  // Where the semaphore `name` (as `sem_open` takes it, with its slash) lives.
  static std::string semaphore_file(std::string_view name) { return "/dev/shm/sem." + std::string(name.substr(1)); }

  static void keep(Kind kind, const std::string& path) { instance().tell('+', kind, path); }
  static void forget(Kind kind, const std::string& path) { instance().tell('-', kind, path); }

 private:
  static constexpr std::size_t max_entries = 64;
  static constexpr std::size_t max_message = 4096;  // a pipe takes up to this much in one piece

  // Never destroyed: threads may still tell it while the program exits; the lifeline closes with
  // the program.
  static Warden& instance() {
    static Warden* warden = new Warden;
    return *warden;
  }

  Warden() {
    int lifeline[2];
    if (::pipe2(lifeline, O_CLOEXEC) != 0) return;
    Fd read_end(lifeline[0]);
    Fd write_end(lifeline[1]);
    // Forked twice, so that it is nobody's child here and outlives this program.
    const pid_t first = ::fork();
    if (first < 0) return;
    if (first == 0) {
      if (::fork() == 0) run(read_end.get());
      ::_exit(0);
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(first), &info, WEXITED) != 0 && errno == EINTR) {
    }
    lifeline_ = std::move(write_end);
  }

  void tell(char op, Kind kind, const std::string& path) {
    const std::string message = std::string{op, static_cast<char>(kind)} + path + '\n';
    if (message.size() > max_message || path.find('\n') != std::string::npos) return;
    std::lock_guard guard(mutex_);
    if (lifeline_.get() >= 0) (void)!::write(lifeline_.get(), message.data(), message.size());
  }

  // The warden itself. It runs in a child of a process with many threads, so it makes only
  // async-signal-safe calls and uses no memory but its own static storage.
  [[noreturn]] static void run(int lifeline) {
    static char entries[max_entries][max_message];  // kind, then the path; empty when free
    static char pending[2 * max_message];
    ::setsid();  // out of the program's session: a hang-up or Ctrl+C there does not reach it
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(signal, SIG_IGN);
    // Nothing of the program's stays open here but the lifeline's read end, now descriptor 3: its
    // write end least of all.
    if (lifeline != 3) ::dup2(lifeline, 3);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    ::close_range(4, ~0U, 0);

    std::size_t have = 0;
    while (true) {
      const ssize_t n = ::read(3, pending + have, sizeof pending - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
      std::size_t start = 0;
      for (std::size_t i = 0; i < have; ++i) {
        if (pending[i] != '\n') continue;
        pending[i] = '\0';
        const char* message = pending + start;
        start = i + 1;
        if (message[0] == '+') {
          for (auto& entry : entries) {
            if (entry[0] != '\0') continue;
            ::strcpy(entry, message + 1);
            break;
          }
        } else {
          for (auto& entry : entries) {
            if (::strcmp(entry, message + 1) == 0) entry[0] = '\0';
          }
        }
      }
      ::memmove(pending, pending + start, have - start);
      have -= start;
    }

    for (auto& entry : entries) {
      if (entry[0] == static_cast<char>(Kind::file)) ::unlink(entry + 1);
      if (entry[0] != static_cast<char>(Kind::cgroup)) continue;
      char control[max_message + 16];
      ::strcpy(control, entry + 1);
      ::strcat(control, "/cgroup.kill");
      const int kill = ::open(control, O_WRONLY);
      if (kill >= 0) {
        (void)!::write(kill, "1", 1);
        ::close(kill);
      }
      // The killed processes leave the cgroup as they die.
      for (int attempt = 0; attempt < 100 && ::rmdir(entry + 1) != 0 && errno == EBUSY; ++attempt) {
        const timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
      }
    }
    ::_exit(0);
  }

  std::mutex mutex_;
  Fd lifeline_;
};

// The cgroup (version 2) this process belongs to, as a folder, when the hierarchy is mounted.
std::optional<std::filesystem::path> own_cgroup() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  std::optional<std::string> path;
  while (std::getline(groups, line)) {
    if (line.starts_with("0::")) path = line.substr(3);
  }
  if (!path) return std::nullopt;
  for (const Mount& mount : mounts()) {
    if (mount.type == "cgroup2" && mount.root == "/") {
      return mount.mount_point / std::filesystem::path(*path).relative_path();
    }
  }
  return std::nullopt;
}

// Writes `text` to a control file of the cgroup file system; whether it took it.
bool write_control(const std::filesystem::path& file, std::string_view text) {
  Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  return fd.get() >= 0 && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// A cgroup of its own for one child, made below this process's cgroup where the system lets this
// process make one and move a child into it (cgroup version 2 with `cgroup.kill`, a delegated or
// own hierarchy). Whatever the child starts stays in it, also a process that leaves the child's
// process group, so killing the cgroup ends them all.
class ChildCgroup {
 public:
  // A new cgroup and the descriptor of its `cgroup.procs`, or nothing where none can be made.
  static std::optional<std::pair<ChildCgroup, Fd>> make() {
    static const std::optional<std::filesystem::path> base = own_cgroup();
    static std::atomic<unsigned> made{0};
    if (!base) return std::nullopt;
    std::filesystem::path folder =
        *base / ("wrenport-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
    if (::mkdir(folder.c_str(), 0755) != 0) return std::nullopt;
    Warden::keep(Warden::Kind::cgroup, folder.string());
    ChildCgroup cgroup(std::move(folder));
    if (::access((cgroup.folder_ / "cgroup.kill").c_str(), W_OK) != 0) return std::nullopt;
    Fd procs(::open((cgroup.folder_ / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    if (procs.get() < 0) return std::nullopt;
    return std::pair<ChildCgroup, Fd>(std::move(cgroup), std::move(procs));
  }

  ChildCgroup(ChildCgroup&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}
  ChildCgroup& operator=(ChildCgroup&&) = delete;
  ~ChildCgroup() {
    if (folder_.empty()) return;
    kill();
    // The killed processes leave the cgroup as they die, which takes a moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    bool removed = false;
    while (!(removed = ::rmdir(folder_.c_str()) == 0) && errno == EBUSY &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One still busy is left to the warden, which removes it when the program ends.
    if (removed) Warden::forget(Warden::Kind::cgroup, folder_.string());
  }

  // Kills every process in the cgroup.
  void kill() const { (void)write_control(folder_ / "cgroup.kill", "1"); }

 private:
  explicit ChildCgroup(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

// A child of this process, shared by its handle and the jobs it joined. The child is reaped only
// when the last share goes: until then it stays a zombie once it has ended, so its process id
// (which is also its group's id) cannot be handed to another process while a job may still
// signal that group.
class ProcessState {
 public:
  ProcessState(pid_t pid, std::optional<ChildCgroup> cgroup) : pid_(pid), cgroup_(std::move(cgroup)) {}
  ProcessState(const ProcessState&) = delete;
  ProcessState& operator=(const ProcessState&) = delete;

  ~ProcessState() {
    auto ended = exit_code();
    if (!ended || !*ended) ::kill(pid_, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) != 0 && errno == EINTR) {
    }
    // Then the cgroup goes, with whatever the child left running in it.
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Kills the child's process group and its cgroup: the child and everything it started, also a
  // process that left the group, where the child has a cgroup.
  void kill_all() const {
    // ESRCH: every member of the group has already gone.
    ::killpg(pid_, SIGKILL);
    if (cgroup_) cgroup_->kill();
  }

  Result<std::optional<int>> exit_code() const {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return std::unexpected(error_from_errno(errno));
    }
    if (info.si_pid == 0) return std::optional<int>();
    return std::optional<int>(exit_code_of(info));
  }

  Result<int> wait() const {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) return std::unexpected(error_from_errno(errno));
    }
    return exit_code_of(info);
  }

 private:
  pid_t pid_;
  std::optional<ChildCgroup> cgroup_;
};

class LinuxChildProcess final : public ChildProcess {
 public:
  explicit LinuxChildProcess(std::shared_ptr<ProcessState> state) : state_(std::move(state)) {}

  Result<std::optional<int>> exit_code() override { return state_->exit_code(); }
  Result<int> wait() override { return state_->wait(); }
  Result<void> terminate() override {
    // An ended child that is not yet reaped still takes the signal without complaint.
    if (::kill(state_->pid(), SIGKILL) != 0) return std::unexpected(error_from_errno(errno));
    return {};
  }

  [[nodiscard]] const std::shared_ptr<ProcessState>& state() const { return state_; }

 private:
  std::shared_ptr<ProcessState> state_;
};

class LinuxProcessJob final : public ProcessJob {
 public:
  LinuxProcessJob() = default;
  LinuxProcessJob(const LinuxProcessJob&) = delete;
  LinuxProcessJob& operator=(const LinuxProcessJob&) = delete;

  ~LinuxProcessJob() override {
    for (const auto& member : members_) member->kill_all();
  }

  Result<void> assign(ChildProcess& process) override {
    auto* child = dynamic_cast<LinuxChildProcess*>(&process);
    if (child == nullptr) return std::unexpected(error_from_errno(EINVAL));
    // Every child started here leads its own group from before its program runs; anything else
    // could not be ended as one.
    const pid_t group = ::getpgid(child->state()->pid());
    if (group < 0) return std::unexpected(error_from_errno(errno));
    if (group != child->state()->pid()) return std::unexpected(error_from_errno(EPERM));
    members_.push_back(child->state());
    return {};
  }

 private:
  std::vector<std::shared_ptr<ProcessState>> members_;
};

class LinuxStopEvent final : public StopEvent {
 public:
  LinuxStopEvent(sem_t* semaphore, std::string name) : semaphore_(semaphore), name_(std::move(name)) {}
  LinuxStopEvent(const LinuxStopEvent&) = delete;
  LinuxStopEvent& operator=(const LinuxStopEvent&) = delete;

  ~LinuxStopEvent() override {
    ::sem_close(semaphore_);
    // A named semaphore outlives every process that used it unless it is removed.
    ::sem_unlink(name_.c_str());
    Warden::forget(Warden::Kind::file, Warden::semaphore_file(name_));
  }

  Result<void> signal() override {
    if (::sem_post(semaphore_) != 0) return std::unexpected(error_from_errno(errno));
    return {};
  }

 private:
  sem_t* semaphore_;
  std::string name_;
};

class LinuxPipeReader final : public PipeReader {
 public:
  LinuxPipeReader(Fd fd, Fd cancelled) : fd_(std::move(fd)), cancelled_(std::move(cancelled)) {}

  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    while (true) {
      pollfd waits[2] = {{fd_.get(), POLLIN, 0}, {cancelled_.get(), POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(error_from_errno(errno));
      }
      if (waits[1].revents != 0) return 0;
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(error_from_errno(errno));
    }
  }

  void cancel() override {
    const std::uint64_t one = 1;
    (void)!::write(cancelled_.get(), &one, sizeof one);
  }

 private:
  Fd fd_;
  Fd cancelled_;  // an eventfd, readable once the reads are cancelled
};

Result<std::unique_ptr<PipeReader>> pipe_reader(Fd fd) {
  Fd cancelled(::eventfd(0, EFD_CLOEXEC));
  if (cancelled.get() < 0) return std::unexpected(error_from_errno(errno));
  return std::make_unique<LinuxPipeReader>(std::move(fd), std::move(cancelled));
}

// Runs in the forked child, so only async-signal-safe calls: it must not take a lock that another
// thread of the parent held at the fork.
[[noreturn]] void exec_child(pid_t parent, int cgroup_procs, int null_input, int output, int errors, int exec_report,
                             char* const* argv) {
  // The parent's blocked signals and an ignored SIGPIPE would carry over into the program.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::setpgid(0, 0);
  // Into its cgroup before its program runs, so nothing it starts is ever outside it. A child that
  // cannot join is still ended with its group.
  if (cgroup_procs >= 0) (void)!::write(cgroup_procs, "0", 1);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before the request took effect; the signal would then never come.
  if (::getppid() != parent) ::_exit(127);
  if (::dup2(null_input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 || ::dup2(errors, STDERR_FILENO) < 0) {
    const int error = errno;
    (void)!::write(exec_report, &error, sizeof error);
    ::_exit(127);
  }
  // Descriptors the parent opened without close-on-exec stay out of the program.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(argv[0], argv);
  const int error = errno;
  (void)!::write(exec_report, &error, sizeof error);
  ::_exit(127);
}

class LinuxProcesses final : public Processes {
 public:
  Result<std::filesystem::path> executable_path() override {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(error_from_errno(error.value()));
    return path;
  }

  std::uint32_t current_process_id() override { return static_cast<std::uint32_t>(::getpid()); }

  bool is_file(const std::filesystem::path& path) override {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    return !error && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
  }

  Result<std::unique_ptr<StopEvent>> create_stop_event(std::string_view name) override {
    std::string system_name = "/";
    system_name += name;
    // O_EXCL: a semaphore someone else made under this name first is refused, never used: they
    // could signal it, or shrink its file so that using it kills this program.
    sem_t* semaphore = ::sem_open(system_name.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (semaphore == SEM_FAILED) return std::unexpected(error_from_errno(errno));
    Warden::keep(Warden::Kind::file, Warden::semaphore_file(system_name));
    return std::make_unique<LinuxStopEvent>(semaphore, std::move(system_name));
  }

  Result<std::unique_ptr<ProcessJob>> create_job() override { return std::make_unique<LinuxProcessJob>(); }

  Result<StartedProcess> start_process(const std::filesystem::path& program,
                                       std::span<const std::string> arguments) override {
    std::vector<std::string> words;
    words.push_back(program.string());
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    Fd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_input.get() < 0) return std::unexpected(error_from_errno(errno));
    auto output = make_pipe();
    if (!output) return std::unexpected(output.error());
    auto errors = make_pipe();
    if (!errors) return std::unexpected(errors.error());
    auto exec_report = make_pipe();
    if (!exec_report) return std::unexpected(exec_report.error());
    auto output_reader = pipe_reader(std::move(output->read));
    if (!output_reader) return std::unexpected(output_reader.error());
    auto errors_reader = pipe_reader(std::move(errors->read));
    if (!errors_reader) return std::unexpected(errors_reader.error());
    auto cgroup = ChildCgroup::make();

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(error_from_errno(errno));
    if (pid == 0) {
      exec_child(parent, cgroup ? cgroup->second.get() : -1, null_input.get(), output->write.get(),
                 errors->write.get(), exec_report->write.get(), argv.data());
    }
    std::optional<ChildCgroup> own;
    if (cgroup) own.emplace(std::move(cgroup->first));
    auto state = std::make_shared<ProcessState>(pid, std::move(own));
    // Also from this side, so the group exists before this call returns whichever runs first.
    // EACCES: the child has already run its program, which it does only after joining the group.
    ::setpgid(pid, pid);
    output->write.reset();
    errors->write.reset();
    exec_report->write.reset();

    int exec_error = 0;
    ssize_t n = 0;
    do {
      n = ::read(exec_report->read.get(), &exec_error, sizeof exec_error);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof exec_error)) return std::unexpected(error_from_errno(exec_error));
    if (n < 0) return std::unexpected(error_from_errno(errno));

    return StartedProcess{std::make_unique<LinuxChildProcess>(std::move(state)), std::move(*output_reader),
                          std::move(*errors_reader)};
  }
};

}  // namespace

std::unique_ptr<Processes> make_system_processes() { return std::make_unique<LinuxProcesses>(); }

}  // namespace wren::os
