// A stand-in for the capture reader program, for the back end's tests. It is started exactly as the
// real reader is (identity, "--until-stopped", stop event name) and follows the script in the file
// named like itself plus ".script", one step a line:
//
//   err TEXT        writes TEXT and a line feed to standard error
//   out TEXT        writes TEXT and a line feed to standard output
//   out-raw TEXT    writes TEXT alone to standard output
//   sleep MS        waits MS milliseconds
//   wait-stop       waits until the stop event is signalled
//   fork-child FILE starts a child that keeps both pipes and waits forever; its id goes into FILE
//   escape-child FILE [PROCS]
//                   the same, but the child first starts a session of its own (leaving the process
//                   group) and, with PROCS, writes itself into that cgroup.procs file (leaving its
//                   cgroup); it ends by itself after 60 s
//   args FILE       writes the arguments into FILE, each followed by a NUL byte
//   pid FILE        writes its own process id into FILE
//   mark FILE       creates the empty file FILE (a test sees how far the script got)
//   hang            waits forever
//   exit CODE       ends with CODE
//
// TEXT takes the escapes \\, \r, \t and \xHH, so a test can write carriage returns and bytes that
// are not UTF-8. Without an exit step the script ends with code 0.

#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    if (next == 'r') {
      out += '\r';
    } else if (next == 't') {
      out += '\t';
    } else if (next == 'x' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += next;
    }
  }
  return out;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(90);
    done += static_cast<std::size_t>(n);
  }
}

void write_file(const std::string& path, const std::string& content) {
  const std::string partial = path + ".partial";
  {
    std::ofstream file(partial, std::ios::binary);
    file << content;
  }
  std::rename(partial.c_str(), path.c_str());  // the test never sees half a file
}

[[noreturn]] void wait_forever() {
  while (true) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string script_path = std::string(argv[0]) + ".script";
  std::ifstream script(script_path);
  if (!script) return 91;
  std::string line;
  while (std::getline(script, line)) {
    const auto space = line.find(' ');
    const std::string step = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (step == "err") {
      write_all(STDERR_FILENO, unescape(rest) + "\n");
    } else if (step == "out") {
      write_all(STDOUT_FILENO, unescape(rest) + "\n");
    } else if (step == "out-raw") {
      write_all(STDOUT_FILENO, unescape(rest));
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
    } else if (step == "wait-stop") {
      if (argc < 4) return 92;
      sem_t* stop = ::sem_open((std::string("/") + argv[3]).c_str(), 0);
      if (stop == SEM_FAILED) return 93;
      while (::sem_wait(stop) != 0) {
        if (errno != EINTR) return 94;
      }
    } else if (step == "fork-child") {
      const pid_t child = ::fork();
      if (child == 0) wait_forever();
      write_file(rest, std::to_string(child));
    } else if (step == "escape-child") {
      const std::string file = rest.substr(0, rest.find(' '));
      const std::string procs = rest.size() > file.size() ? rest.substr(file.size() + 1) : std::string();
      const pid_t child = ::fork();
      if (child == 0) {
        ::setsid();
        if (!procs.empty()) {
          std::ofstream(procs) << "0";
        }
        ::sleep(60);
        std::_Exit(0);
      }
      write_file(file, std::to_string(child));
    } else if (step == "args") {
      std::string all;
      for (int i = 1; i < argc; ++i) all += std::string(argv[i]) + '\0';
      write_file(rest, all);
    } else if (step == "pid") {
      write_file(rest, std::to_string(::getpid()));
    } else if (step == "mark") {
      write_file(rest, "");
    } else if (step == "hang") {
      wait_forever();
    } else if (step == "exit") {
      return std::stoi(rest);
    } else if (!step.empty()) {
      return 95;
    }
  }
  return 0;
}
