/*
 * Gives the tests a temporary folder that removes itself, whole-file reads and writes, a check of
 * whether a process still runs (read from its /proc stat line), a polling wait for a process to
 * end, and a Unix-domain listening socket.
 */
#include "support/test_support.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace wren::testing {

TempDir::TempDir() {
  // mkdtemp fills in the XXXXXX in place, so the string's own buffer is passed and its filled-in
  // text becomes the path.
  std::string pattern = (std::filesystem::temp_directory_path() / "wren-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code form keeps the destructor from throwing; a folder that cannot be removed stays
  // behind.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

bool process_is_alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the name, which is in parentheses and may hold anything.
  const auto end_of_name = line.rfind(')');
  // For "42 (a) b) S ...", rfind finds the last ')', and the state letter sits two characters
  // later; 'Z' marks a zombie. A missing stat file means no process.
  return end_of_name != std::string::npos && end_of_name + 2 < line.size() && line[end_of_name + 2] != 'Z';
}

bool process_ends_within(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (process_is_alive(pid)) {
    // The deadline is checked only while the process lives, so a process already gone gives true
    // even with a zero limit.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int open_listener(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = path.string();
  // sun_path must hold the name and its NUL, so a name of sizeof sun_path bytes or more is
  // refused.
  if (name.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Any failing step closes the descriptor, so -1 never leaves a socket open.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::chmod(name.c_str(), 0777) != 0 ||
      ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace wren::testing
