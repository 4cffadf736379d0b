#include "os/processes.hpp"

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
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

// A child of this process, shared by its handle and the jobs it joined. The child is reaped only
// when the last share goes: until then it stays a zombie once it has ended, so its process id
// (which is also its group's id) cannot be handed to another process while a job may still
// signal that group.
class ProcessState {
 public:
  explicit ProcessState(pid_t pid) : pid_(pid) {}
  ProcessState(const ProcessState&) = delete;
  ProcessState& operator=(const ProcessState&) = delete;

  ~ProcessState() {
    auto ended = exit_code();
    if (!ended || !*ended) ::kill(pid_, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) != 0 && errno == EINTR) {
    }
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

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
    // ESRCH: every member has already gone.
    for (const auto& member : members_) ::killpg(member->pid(), SIGKILL);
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
  explicit LinuxPipeReader(Fd fd) : fd_(std::move(fd)) {}

  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    while (true) {
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(error_from_errno(errno));
    }
  }

 private:
  Fd fd_;
};

// Runs in the forked child, so only async-signal-safe calls: it must not take a lock that another
// thread of the parent held at the fork.
[[noreturn]] void exec_child(pid_t parent, int null_input, int output, int errors, int exec_report, char* const* argv) {
  // The parent's blocked signals and an ignored SIGPIPE would carry over into the program.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::setpgid(0, 0);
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
    sem_t* semaphore = ::sem_open(system_name.c_str(), O_CREAT, 0600, 0);
    if (semaphore == SEM_FAILED) return std::unexpected(error_from_errno(errno));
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

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(error_from_errno(errno));
    if (pid == 0) {
      exec_child(parent, null_input.get(), output->write.get(), errors->write.get(), exec_report->write.get(),
                 argv.data());
    }
    auto state = std::make_shared<ProcessState>(pid);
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

    return StartedProcess{std::make_unique<LinuxChildProcess>(std::move(state)),
                          std::make_unique<LinuxPipeReader>(std::move(output->read)),
                          std::make_unique<LinuxPipeReader>(std::move(errors->read))};
  }
};

}  // namespace

std::unique_ptr<Processes> make_system_processes() { return std::make_unique<LinuxProcesses>(); }

}  // namespace wren::os
