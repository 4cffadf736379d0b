/*
 * Exercises the Processes object from make_system_processes against real child processes, mostly
 * /bin/sh scripts. It covers argument passing, the output and error pipes, exit codes, start
 * failures, inherited descriptors, jobs that end whole process trees, cancelled pipe reads,
 * process lifetime, named-semaphore stop events and file queries. Each test gets a fresh Processes
 * object from the ProcessesTest fixture. Helpers start a shell and drain its output pipe. Tests
 * that need a child's later output read just one line first, so the rest stays in the pipe.
 * Several checks expect 128 plus a signal number for a process that a signal ended.
 */
#include "os/processes.hpp"

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace wren {
namespace {

using namespace std::chrono_literals;

// Reads until the pipe reports its end with a zero-byte read, returning everything gathered; a
// failed read is recorded as a test failure and also ends the loop with what was read so far.
std::string read_all(os::PipeReader& pipe) {
  std::string text;
  std::uint8_t buffer[256];
  while (true) {
    auto n = pipe.read(buffer);
    EXPECT_TRUE(n) << n.error().text;
    if (!n || *n == 0) return text;
    text.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

// One line, read a byte at a time so nothing after it is taken from the pipe.
std::string read_line(os::PipeReader& pipe) {
  std::string line;
  std::uint8_t byte = 0;
  while (line.find('\n') == std::string::npos) {
    auto n = pipe.read(std::span(&byte, 1));
    EXPECT_TRUE(n && *n == 1);
    // A failed or empty read, such as the pipe ending before a newline, returns the partial line,
    // possibly empty, so a caller's std::stoi throws or its comparison fails.
    if (!n || *n != 1) break;
    line += static_cast<char>(byte);
  }
  return line;
}

os::StartedProcess start_shell(os::Processes& processes, const std::string& script,
                               std::vector<std::string> extra = {}) {
  // sh -c takes the word after the script as $0, so "sh" fills $0 and the extra arguments become
  // $1, $2 and onward, reaching "$@" unchanged.
  std::vector<std::string> arguments{"-c", script, "sh"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  auto started = processes.start_process("/bin/sh", arguments);
  EXPECT_TRUE(started) << started.error().text;
  // On a failed start an empty StartedProcess comes back, so the caller's
  // ASSERT_TRUE(child.process) stops the test.
  return started ? std::move(*started) : os::StartedProcess{};
}

// glibc keeps a named semaphore "/name" as the file /dev/shm/sem.name, which lets tests check its
// mode, owner and existence.
std::filesystem::path semaphore_file(const std::string& name) { return "/dev/shm/sem." + name; }

std::string unique_name(const char* what) {
  // The process id keeps names apart between test runs going on at once, e.g.
  // "wren-test-stop-4242".
  return std::string("wren-test-") + what + "-" + std::to_string(::getpid());
}

class ProcessesTest : public ::testing::Test {
 protected:
  std::unique_ptr<os::Processes> processes_ = os::make_system_processes();
};

TEST_F(ProcessesTest, ArgumentsReachTheProgramAsTheyAre) {
  // Backslashes, an empty argument, quotes and shell metacharacters must each come back as one
  // bracketed line, showing that nothing quoted, split or expanded them on the way.
  const std::vector<std::string> arguments{"USB\\VID_2E8A&PID_000A\\E660", "two words", "", "\"quoted\"", "$HOME;*|x"};
  auto child = start_shell(*processes_, "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done", arguments);
  ASSERT_TRUE(child.process);
  EXPECT_EQ(read_all(*child.output),
            "[USB\\VID_2E8A&PID_000A\\E660]\n[two words]\n[]\n[\"quoted\"]\n[$HOME;*|x]\n");
  auto code = child.process->wait();
  ASSERT_TRUE(code) << code.error().text;
  EXPECT_EQ(*code, 0);
}

TEST_F(ProcessesTest, OutputAndErrorsAreSeparatePipesAndInputIsEmpty) {
  // Standard input gives end-of-file at once, so read fails and "none" is printed, while "err"
  // must appear only on the errors pipe.
  auto child = start_shell(*processes_, "echo out; echo err >&2; if read line; then echo got; else echo none; fi");
  ASSERT_TRUE(child.process);
  EXPECT_EQ(read_all(*child.output), "out\nnone\n");
  EXPECT_EQ(read_all(*child.errors), "err\n");
}

TEST_F(ProcessesTest, ExitCodes) {
  struct Case {
    const char* script;
    int code;
  };
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"exit 1", 1}, Case{"exit 255", 255},
                        Case{"kill -TERM $$", 128 + SIGTERM}}) {
    SCOPED_TRACE(c.script);
    auto child = start_shell(*processes_, c.script);
    ASSERT_TRUE(child.process);
    auto code = child.process->wait();
    ASSERT_TRUE(code) << code.error().text;
    EXPECT_EQ(*code, c.code);
    // Asking again after the end keeps answering the same code.
    auto again = child.process->exit_code();
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(*again, std::optional<int>(c.code));
  }
}

TEST_F(ProcessesTest, ExitCodeDoesNotWaitAndTerminateEndsTheProcess) {
  auto child = start_shell(*processes_, "echo ready; exec sleep 100");
  ASSERT_TRUE(child.process);
  std::uint8_t buffer[16];
  // Waiting for "ready" makes sure the shell has run, so the nullopt that follows comes from a
  // process that is still running.
  ASSERT_TRUE(child.output->read(buffer));  // the program is running
  auto running = child.process->exit_code();
  ASSERT_TRUE(running) << running.error().text;
  EXPECT_EQ(*running, std::nullopt);
  // The expected 128 + SIGKILL (137) shows that terminate kills the process outright.
  ASSERT_TRUE(child.process->terminate());
  auto code = child.process->wait();
  ASSERT_TRUE(code) << code.error().text;
  EXPECT_EQ(*code, 128 + SIGKILL);
  EXPECT_TRUE(child.process->terminate()) << "ending an ended process is not a failure";
}

TEST_F(ProcessesTest, AProgramThatCannotRunIsAStartFailure) {
  testing::TempDir dir;
  const auto not_executable = dir.path() / "wren-capture";
  // The test expects this file to be left without execute permission, giving EACCES, while the
  // missing path gives ENOENT.
  testing::write_file(not_executable, "#!/bin/sh\nexit 0\n");
  struct Case {
    std::filesystem::path program;
    os::ErrorKind kind;
    int code;
  };
  for (const Case& c : {Case{dir.path() / "missing", os::ErrorKind::not_found, ENOENT},
                        Case{not_executable, os::ErrorKind::access_denied, EACCES}}) {
    SCOPED_TRACE(c.program);
    auto started = processes_->start_process(c.program, {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, c.kind);
    EXPECT_EQ(started.error().code, c.code);
    // The error text must carry the errno in the form "(os error 2)" for ENOENT.
    EXPECT_NE(started.error().text.find("(os error " + std::to_string(c.code) + ")"), std::string::npos);
  }
}

TEST_F(ProcessesTest, OnlyTheThreeStandardDescriptorsAreInherited) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 0);
  // $$ is the shell, so its /proc fd listing shows what it inherited; the leaked descriptor is
  // closed only after the start, so it was open while the child was made.
  auto child = start_shell(*processes_, "ls /proc/$$/fd");
  ::close(leaked);
  ASSERT_TRUE(child.process);
  EXPECT_EQ(read_all(*child.output), "0\n1\n2\n");
}

TEST_F(ProcessesTest, ClosingTheJobEndsTheProcessAndWhatItStarted) {
  auto job = processes_->create_job();
  ASSERT_TRUE(job) << job.error().text;
  // $! prints the background sleep's pid and the shell then waits, so closing the job has to end
  // both processes.
  auto child = start_shell(*processes_, "sleep 100 & echo $!; wait");
  ASSERT_TRUE(child.process);
  ASSERT_TRUE((*job)->assign(*child.process));
  // Only one line is read, because the sleep keeps the pipe's write end open and reading to the
  // end would block here.
  const std::string line = read_line(*child.output);
  const pid_t grandchild = std::stoi(line);
  ASSERT_TRUE(testing::process_is_alive(grandchild));

  // Resetting the handle closes the job, which is expected to kill the shell and its background
  // sleep.
  job->reset();
  auto code = child.process->wait();
  ASSERT_TRUE(code) << code.error().text;
  EXPECT_EQ(*code, 128 + SIGKILL);
  EXPECT_TRUE(testing::process_ends_within(grandchild, 5s));
  EXPECT_EQ(read_all(*child.output), "") << "no writer is left once the whole group has gone";
}

TEST_F(ProcessesTest, ClosingTheJobEndsWhatLeftTheProcessGroup) {
  // Only where a cgroup can be made below this process's own: as root here.
  if (::geteuid() != 0) GTEST_SKIP() << "needs a cgroup this process may make";
  auto job = processes_->create_job();
  ASSERT_TRUE(job) << job.error().text;
  // setsid moves the sleep into a new session and process group, so only a cgroup-based job can
  // still reach it.
  auto child = start_shell(*processes_, "setsid sleep 100 & echo $!; wait");
  ASSERT_TRUE(child.process);
  ASSERT_TRUE((*job)->assign(*child.process));
  const pid_t escaped = std::stoi(read_line(*child.output));
  ASSERT_TRUE(testing::process_is_alive(escaped));

  job->reset();
  EXPECT_TRUE(testing::process_ends_within(escaped, 5s));
  EXPECT_EQ(read_all(*child.output), "") << "no writer is left once the whole cgroup has gone";
}

TEST_F(ProcessesTest, ACancelledReadAnswersTheEndAtOnce) {
  // The background sleep keeps the pipe's write end open long after the shell has ended.
  auto child = start_shell(*processes_, "echo ready; sleep 30 & exit 0");
  ASSERT_TRUE(child.process);
  EXPECT_EQ(read_line(*child.output), "ready\n");
  // The cancel comes from another thread while the main thread is blocked in read.
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    child.output->cancel();
  });
  const auto begin = std::chrono::steady_clock::now();
  std::uint8_t buffer[16];
  auto n = child.output->read(buffer);
  later.join();
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(*n, 0u);
  // Five seconds is far below the sleep's 30, so the read can only have ended because of the
  // cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  n = child.output->read(buffer);
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(*n, 0u) << "a cancelled pipe stays at its end";
}

TEST_F(ProcessesTest, AProcessEndsWithTheThreadThatStartedIt) {
  os::StartedProcess child;
  // The thread ends right after the start, and the test expects the child to be killed with
  // SIGKILL because of that.
  std::thread([&] { child = start_shell(*processes_, "exec sleep 100"); }).join();
  ASSERT_TRUE(child.process);
  auto code = child.process->wait();
  ASSERT_TRUE(code) << code.error().text;
  EXPECT_EQ(*code, 128 + SIGKILL);
}

TEST_F(ProcessesTest, DroppingARunningProcessEndsIt) {
  auto child = start_shell(*processes_, "echo $$; exec sleep 100");
  ASSERT_TRUE(child.process);
  const std::string line = read_line(*child.output);
  const pid_t pid = std::stoi(line);
  // Resetting the handle must both kill and reap: a zombie would still have a /proc entry.
  child.process.reset();
  EXPECT_FALSE(testing::process_is_alive(pid));
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << "reaped, not left a zombie";
}

TEST_F(ProcessesTest, StopEventIsANamedSemaphoreRemovedWithItsHandle) {
  const std::string name = unique_name("stop");
  {
    auto event = processes_->create_stop_event(name);
    ASSERT_TRUE(event) << event.error().text;
    struct stat file {};
    ASSERT_EQ(::stat(semaphore_file(name).c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u) << "only its own user may open it";
    EXPECT_EQ(file.st_uid, ::geteuid());

    // A second handle opened by name stands in for another process.
    sem_t* other = ::sem_open(("/" + name).c_str(), 0);
    ASSERT_NE(other, SEM_FAILED);
    EXPECT_NE(::sem_trywait(other), 0) << "created unsignalled";
    ASSERT_TRUE((*event)->signal());
    EXPECT_EQ(::sem_trywait(other), 0) << "another process sees the signal";
    ::sem_close(other);
  }
  EXPECT_FALSE(std::filesystem::exists(semaphore_file(name)));
}

TEST_F(ProcessesTest, AnExistingNameIsRefusedAndLeftAsItIs) {
  const std::string name = unique_name("existing");
  // Created with value 1, so the trywait below shows whether create_stop_event took that count.
  sem_t* earlier = ::sem_open(("/" + name).c_str(), O_CREAT | O_EXCL, 0600, 1);
  ASSERT_NE(earlier, SEM_FAILED);
  auto event = processes_->create_stop_event(name);
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().code, EEXIST);
  EXPECT_TRUE(std::filesystem::exists(semaphore_file(name))) << "what was there is not removed";
  EXPECT_EQ(::sem_trywait(earlier), 0) << "nor used: still signalled once";
  ::sem_close(earlier);
  ::sem_unlink(("/" + name).c_str());
}

TEST_F(ProcessesTest, AStopEventNameWithASlashIsRefused) {
  auto event = processes_->create_stop_event("a/b");
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().code, EINVAL);
}

TEST_F(ProcessesTest, ExecutableAndFiles) {
  auto executable = processes_->executable_path();
  ASSERT_TRUE(executable) << executable.error().text;
  // Matches the test binary's own name, so executable_path resolves to the running program.
  EXPECT_EQ(executable->filename(), "processes_test");
  EXPECT_TRUE(processes_->is_file(*executable));
  EXPECT_FALSE(processes_->is_file(executable->parent_path())) << "a folder is not a file";
  EXPECT_FALSE(processes_->is_file(executable->parent_path() / "no-such-file"));
  EXPECT_EQ(processes_->current_process_id(), static_cast<std::uint32_t>(::getpid()));
}

}  // namespace
}  // namespace wren
